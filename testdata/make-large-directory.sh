#!/usr/bin/env bash
# Makes an NTFS image whose directory "big" holds COUNT empty files, made
# through an ntfs-3g mount as another system would leave a large directory
# (its index bitmap non-resident).
#
#   bash testdata/make-large-directory.sh IMAGE [COUNT]
#
# Needs mkntfs, ntfs-3g, /dev/fuse and python3; takes about half a minute
# for 100,000 files.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
img=$1
count=${2:-100000}
work=$(mktemp -d /tmp/varnontfs-large.XXXXXX)
mnt=$work/mnt
mkdir -p "$mnt"
# shellcheck source=ntfs-mount.sh
source "$here/ntfs-mount.sh"
trap ntfs_cleanup EXIT

rm -f "$img.part"
truncate -s 256M "$img.part"
mkntfs -F -q -Q -s 512 -c 4096 -L large "$img.part" >/dev/null 2>&1
mount_ntfs "$img.part" big_writes
python3 - "$mnt/big" "$count" <<'PY'
import os, sys
directory, count = sys.argv[1], int(sys.argv[2])
os.mkdir(directory)
for i in range(count):
    os.close(os.open(os.path.join(directory, "name-%06d" % i), os.O_CREAT | os.O_WRONLY, 0o644))
PY
unmount_ntfs
mv "$img.part" "$img"
