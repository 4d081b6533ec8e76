#!/usr/bin/env bash
# Makes the large volume that ffi_bench reads (never commit it):
#
#   sudo bash bench/make-bench-volumes.sh [DIR]        # default /tmp/ntfs-bench
#
# DIR/bench.img (3 GiB sparse, 4 KiB clusters, 1 KiB records) holds
#   big/1g.bin                 1 GiB of random bytes, plain data
#   lznt1/text.txt             64 MiB of text in a compressed directory (LZNT1)
#   lznt1/mixed.bin            64 MiB alternating text and random 1 MiB pieces
#   wof/xpress4k.txt, wof/lzx.txt
#                              the same 64 MiB of text, system-compressed
#   many/                      100,000 empty files with names of 12 to 40 characters,
#                              created in shuffled order
# Needs root, /dev/fuse, mkntfs and ntfs-3g, gcc and libwim-dev (for
# testdata/wofcompress.c). Takes a few minutes (the 100,000 creates go
# through FUSE).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-/tmp/ntfs-bench}
img=$out/bench.img
work=$(mktemp -d)
mnt=$work/mnt
mkdir -p "$out" "$mnt"
# shellcheck source=../testdata/ntfs-mount.sh
source "$here/../testdata/ntfs-mount.sh"
trap ntfs_cleanup EXIT

gcc -O2 -Wall -Wextra -o "$work/wofcompress" "$here/../testdata/wofcompress.c" -lwim

rm -f "$img"
truncate -s 3G "$img"
mkntfs -F -Q -s 512 -c 4096 -L bench "$img" >/dev/null 2>"$work/mkntfs.log" ||
  { cat "$work/mkntfs.log" >&2; exit 1; }
mount_ntfs "$img" "streams_interface=windows,big_writes"

mkdir "$mnt/big"
head -c 1G /dev/urandom >"$mnt/big/1g.bin"

python3 - "$mnt" "$work/wofcompress" <<'EOF'
import os, random, struct, subprocess, sys, tempfile

mnt, tool = sys.argv[1], sys.argv[2]
MIB = 1 << 20
WORDS = ("volume record index cluster stream attribute journal bitmap runlist "
         "sector block name parent child entry table chunk header update").split()

def text(seed, size):
    rng = random.Random(seed)
    out, n = [], 0
    while n < size:
        line = " ".join(rng.choice(WORDS) for _ in range(rng.randint(6, 14))) + ".\n"
        out.append(line)
        n += len(line)
    return "".join(out).encode()[:size]

def write(path, data):
    with open(path, "wb") as f:
        f.write(data)

# Files made in a directory with the compressed attribute are LZNT1-compressed.
os.mkdir(f"{mnt}/lznt1")
os.setxattr(f"{mnt}/lznt1", "system.ntfs_attrib_be", (0x10 | 0x800).to_bytes(4, "big"))
plain = text(1, 64 * MIB)
write(f"{mnt}/lznt1/text.txt", plain)
rng = random.Random(2)
write(f"{mnt}/lznt1/mixed.bin",
      b"".join(text(10 + i, MIB) if i % 2 == 0 else rng.randbytes(MIB) for i in range(64)))

# System-compressed: the WofCompressedData stream, the unnamed data extended
# to the logical size, then the WOF reparse point.
os.mkdir(f"{mnt}/wof")
with tempfile.TemporaryDirectory() as tmp:
    write(f"{tmp}/plain", plain)
    for name, algorithm in (("xpress4k.txt", 0), ("lzx.txt", 1)):
        path = f"{mnt}/wof/{name}"
        subprocess.run([tool, str(algorithm), f"{tmp}/plain", f"{tmp}/packed"], check=True)
        write(path, b"")
        with open(f"{tmp}/packed", "rb") as f:
            write(path + ":WofCompressedData", f.read())
        os.truncate(path, len(plain))
        body = struct.pack("<IIII", 1, 2, 1, algorithm)
        os.setxattr(path, "system.ntfs_reparse_data", struct.pack("<IHH", 0x80000017, len(body), 0) + body)

# Created in shuffled order, so that listing order and record order differ.
os.mkdir(f"{mnt}/many")
rng = random.Random(3)
names = [f"entry-{i:06d}" + "".join(rng.choice("abcdefghijklmnopqrstuvwxyz")
                                    for _ in range(rng.randint(0, 28))) for i in range(100_000)]
rng.shuffle(names)
for name in names:
    open(f"{mnt}/many/{name}", "wb").close()
EOF

unmount_ntfs
echo "made $img ($(du -h "$img" | cut -f1) used)"
