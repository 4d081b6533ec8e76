#!/usr/bin/env python3
"""Writes a tar archive of a source-like tree, the same bytes for the same seed:

    make-tree-archive.py OUT.tar [SEED] [FILES]      (default seed 1, 15,000 files)

FILES regular files of mixed small sizes (most under 12 KiB, a few up to
256 KiB) in about FILES/20 nested directories (at most 6 deep) under tree/;
no links. Names are lower case, so a case-insensitive volume keeps them all.
"""
import io
import random
import sys
import tarfile

MTIME = 1_700_000_000
WORDS = ("core volume index record stream journal cluster bitmap entry name table "
         "block chunk header update module host bench test util").split()
EXTENSIONS = (".c", ".h", ".cpp", ".txt", ".md", ".json", ".py", ".sh", ".bin", "")
DEPTH = 6


def size_of(rng):
    roll = rng.random()
    if roll < 0.55:
        return rng.randint(0, 2048)
    if roll < 0.90:
        return rng.randint(2049, 12 * 1024)
    if roll < 0.99:
        return rng.randint(12 * 1024 + 1, 48 * 1024)
    return rng.randint(48 * 1024 + 1, 256 * 1024)


def main():
    out = sys.argv[1]
    rng = random.Random(int(sys.argv[2]) if len(sys.argv) > 2 else 1)
    files = int(sys.argv[3]) if len(sys.argv) > 3 else 15_000

    directories = [("tree", 0)]
    for i in range(max(1, files // 20)):
        parent, depth = rng.choice([d for d in directories if d[1] < DEPTH] or directories[:1])
        directories.append((f"{parent}/{rng.choice(WORDS)}-{i:04d}", depth + 1))

    def info(name, kind, size=0):
        entry = tarfile.TarInfo(name)
        entry.type, entry.size, entry.mtime = kind, size, MTIME
        entry.mode = 0o755 if kind == tarfile.DIRTYPE else 0o644
        entry.uname = entry.gname = "root"
        return entry

    with tarfile.open(out, "w", format=tarfile.GNU_FORMAT) as tar:
        for name, _ in directories:
            tar.addfile(info(name, tarfile.DIRTYPE))
        for i in range(files):
            parent, _ = rng.choice(directories)
            name = f"{parent}/{rng.choice(WORDS)}-{i:05d}{rng.choice(EXTENSIONS)}"
            size = size_of(rng)
            tar.addfile(info(name, tarfile.REGTYPE, size), io.BytesIO(rng.randbytes(size)))


if __name__ == "__main__":
    main()
