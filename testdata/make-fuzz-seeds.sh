#!/usr/bin/env bash
# Seeds the volume fuzz target from every test volume: each unpacked image is
# walked once by the target itself, which keeps the first structures it reads
# (their non-zero bytes, up to a budget) in its sparse input form
# (ntfs-core/fuzz/volume/sparse_image.h).
#
#   bash testdata/make-fuzz-seeds.sh [fuzz build dir] [test build dir]
#
# Needs both builds of scripts/test.sh (the fuzz target, the unpacked images).
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:-build/fuzz}/ntfs-core/volume_fuzz
images=${2:-build/test}/testdata
out=ntfs-core/fuzz/corpus/volume_fuzz
for image in "$images"/*.img; do
  name=$(basename "$image" .img)
  NTFS_FUZZ_TRIM="$out/$name" "$target" "$image" > /dev/null 2>&1
  echo "$out/$name: $(stat -c %s "$out/$name") bytes"
done
