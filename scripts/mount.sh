#!/usr/bin/env bash
# Mounts an NTFS image or block device through the module's FUSE host,
# building the host first when needed (Debian; as root, missing packages are
# installed):
#
#   bash scripts/mount.sh [HOST OPTIONS] SOURCE MOUNTPOINT
#   bash scripts/mount.sh                 # a copy of the bundled sample volume
#
# Host options: -w/--allow-writing (grant writing to this volume, as the
# application would), -o ro, -f/--foreground, --log FILE. The host returns
# once the volume is mounted; unmount with "fusermount3 -u MOUNTPOINT".
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake g++ pkg-config libgtest-dev libexpected-dev nlohmann-json3-dev libicu-dev zstd
          libcpp-httplib-dev libfmt-dev libpng-dev libfuse3-dev fuse3)
# shellcheck source=packages.sh
source scripts/packages.sh
install_missing "${packages[@]}"

build=build/host
if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" -j "${NTFS_JOBS:-$(nproc)}" --target varnontfs-fuse >/dev/null
host=$build/platform/fusehost/varnontfs-fuse

if (($# == 0)); then
  sample=$(mktemp -d "${TMPDIR:-/tmp}/varnontfs-sample.XXXXXX")
  zstd -dq testdata/images/populated.img.zst -o "$sample/sample.img"
  mkdir "$sample/mnt"
  "$host" --allow-writing "$sample/sample.img" "$sample/mnt"
  echo "sample volume $sample/sample.img mounted at $sample/mnt"
  echo "unmount with: fusermount3 -u $sample/mnt"
  exit 0
fi
exec "$host" "$@"
