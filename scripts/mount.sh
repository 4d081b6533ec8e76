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
# SOURCE and MOUNTPOINT are the caller's; the build happens in the checkout.
caller=$PWD
cd "$(dirname "$0")/.."

packages=(cmake g++ pkg-config libgtest-dev libexpected-dev nlohmann-json3-dev libicu-dev zstd
          libcpp-httplib-dev libfmt-dev libpng-dev libfuse3-dev fuse3)
# shellcheck source=packages.sh
source scripts/packages.sh
install_missing "${packages[@]}"

# The build's output goes to its log; its steps are shown as they happen.
build=build/host
log=$build/build.log
mkdir -p "$build"
echo "mount.sh: bringing the FUSE host in $build up to date (a first build takes a few minutes)" >&2
if [[ ! -f $build/CMakeCache.txt ]] && ! cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "mount.sh: configuring failed; the whole output is in $log" >&2
  exit 1
fi
if ! cmake --build "$build" -j "${NTFS_JOBS:-$(nproc)}" --target varnontfs-fuse 2>&1 | tee "$log" |
    { grep --line-buffered -E '^\[ *[0-9]+%\] (Building|Linking)' || true; } >&2; then
  tail -n 40 "$log" >&2
  echo "mount.sh: the build failed; the whole output is in $log" >&2
  exit 1
fi
host=$PWD/$build/fusehost/varnontfs-fuse

if (($# == 0)); then
  sample=$(mktemp -d "${TMPDIR:-/tmp}/varnontfs-sample.XXXXXX")
  zstd -dq testdata/images/populated.img.zst -o "$sample/sample.img"
  mkdir "$sample/mnt"
  # The host serves in the foreground of a detached shell, which removes the
  # sample (and, when the host ended well, its log) once it is unmounted.
  setsid bash -c '"$1" --foreground --allow-writing "$2/sample.img" "$2/mnt" 2>"$2.log"
                  status=$?; rm -rf "$2"; ((status != 0)) || rm -f "$2.log"' \
    sample-host "$host" "$sample" </dev/null >/dev/null 2>&1 &
  until mountpoint -q "$sample/mnt" 2>/dev/null; do
    if [[ ! -d $sample ]]; then
      cat "$sample.log" >&2
      rm -f "$sample.log"
      echo "mount.sh: the sample volume could not be mounted" >&2
      exit 1
    fi
    sleep 0.1
  done
  echo "sample volume $sample/sample.img mounted at $sample/mnt"
  echo "unmount with: fusermount3 -u $sample/mnt (its temporary directory goes with it)"
  exit 0
fi
cd "$caller"
exec "$host" "$@"
