#!/usr/bin/env python3
"""Makes the decoder test vectors from independent compressors.

XPRESS (4, 8, 16 KiB chunks) and LZX (32 KiB chunks) come from wimlib's
compressors, built into wim_chunks.cpp (needs libwim-dev). LZNT1 comes from
ntfs-3g: the sources are written into a compressed directory of a fresh
volume, and each compressed unit of those files is read back from the image
by its runlist (needs ntfs-3g, mkntfs, ntfsinfo, FUSE; run as root).

Writes, beside this script:
  sources/*.bin   the plaintexts (64 KiB each)
  vectors.tsv     one row per compressed unit or chunk:
                  codec level out_size source offset length blob_offset blob_size
                  (the decoder gets blob[blob_offset, +blob_size) and an output
                  of out_size bytes; it must give source[offset, +length)
                  followed by zeros)
  vectors.bin     the compressed bytes
and a few fuzz seeds under ntfs-core/fuzz/corpus/.
"""
import os
import random
import re
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
SOURCE_SIZE = 65536
UNIT = 65536
CLUSTER = 4096


def make_sources():
    rnd = random.Random(20240611)
    text = b""
    for name in ("GPL-3", "GPL-2", "LGPL-2.1"):
        with open(f"/usr/share/common-licenses/{name}", "rb") as f:
            text += f.read()
    text = text[:SOURCE_SIZE]
    with open("/bin/ls", "rb") as f:
        exe = f.read()[16384:16384 + SOURCE_SIZE]
    # Low-entropy noise: long Huffman codes, few matches.
    skewed = bytes(min(255, int(rnd.expovariate(0.08))) for _ in range(SOURCE_SIZE))
    # 4 KiB pieces of zeros, random bytes, text and code, with zero runs inside.
    pieces = []
    for i in range(SOURCE_SIZE // 4096):
        kind = i % 4
        if kind == 0:
            piece = bytes(4096)
        elif kind == 1:
            piece = bytes(rnd.getrandbits(8) for _ in range(4096))
        elif kind == 2:
            piece = text[i * 1000:i * 1000 + 2048] + bytes(1024) + exe[i * 512:i * 512 + 1024]
        else:
            piece = bytes(1500) + exe[i * 700:i * 700 + 1096] + bytes(1500)
        pieces.append(piece[:4096])
    mixed = b"".join(pieces)
    sources = {"text": text, "exe": exe, "skewed": skewed, "mixed": mixed}
    os.makedirs(os.path.join(HERE, "sources"), exist_ok=True)
    for name, data in sources.items():
        assert len(data) == SOURCE_SIZE, name
        with open(os.path.join(HERE, "sources", name + ".bin"), "wb") as f:
            f.write(data)
    return sources


def wim_vectors(sources, blob_path, tmp):
    tool = os.path.join(tmp, "wim_chunks")
    subprocess.run(["g++", "-O2", "-std=c++17", os.path.join(HERE, "wim_chunks.cpp"), "-o", tool, "-lwim"],
                   check=True)
    # Levels: greedy/lazy/near-optimal parsing; 4 KiB XPRESS and LZX at all three.
    configs = [("xpress", 4096, lvl) for lvl in (10, 50, 100)] + \
              [("xpress", 8192, 50), ("xpress", 16384, 80)] + \
              [("lzx", 32768, lvl) for lvl in (20, 50, 100)]
    rows = []
    for codec, chunk, level in configs:
        for name in sources:
            out = subprocess.run([tool, codec, str(chunk), str(level), name,
                                  os.path.join(HERE, "sources", name + ".bin"), blob_path],
                                 check=True, capture_output=True, text=True).stdout
            rows += out.splitlines()
    return rows


def runlist(image, path):
    out = subprocess.run(["ntfsinfo", "-F", path, "-v", image], check=True, capture_output=True,
                         text=True).stdout
    # The runlist of the unnamed $DATA attribute: "VCN LCN-or-<HOLE> Length" rows.
    data = out[out.index("Dumping attribute $DATA"):]
    runs = []
    for m in re.finditer(r"^\s+(0x[0-9a-f]+)\s+(0x[0-9a-f]+|<HOLE>)\s+(0x[0-9a-f]+)\s*$", data, re.M):
        vcn, lcn, length = m.groups()
        runs.append((int(vcn, 16), None if lcn == "<HOLE>" else int(lcn, 16), int(length, 16)))
    return runs


def lznt1_vectors(sources, blob_path, tmp):
    image = os.path.join(tmp, "lznt1.img")
    mnt = os.path.join(tmp, "mnt")
    os.makedirs(mnt)
    with open(image, "wb") as f:
        f.truncate(16 << 20)
    subprocess.run(["mkntfs", "-F", "-f", "-q", "-c", str(CLUSTER), image], check=True,
                   capture_output=True)
    subprocess.run(["ntfs-3g", "-o", "compression", image, mnt], check=True)
    # A partial last unit: the text file stops short of 64 KiB.
    files = {"text": 50000, "exe": SOURCE_SIZE, "skewed": SOURCE_SIZE, "mixed": SOURCE_SIZE}
    try:
        cdir = os.path.join(mnt, "c")
        os.mkdir(cdir)
        # Directory (0x10) plus compressed (0x800): new files in it are compressed.
        os.setxattr(cdir, "system.ntfs_attrib_be", struct.pack(">I", 0x810))
        for name, length in files.items():
            with open(os.path.join(cdir, name), "wb") as f:
                f.write(sources[name][:length])
    finally:
        subprocess.run(["umount", mnt], check=True)
    rows = []
    with open(image, "rb") as img, open(blob_path, "ab") as blob:
        for name, length in files.items():
            runs = runlist(image, f"/c/{name}")
            # Clusters of each unit in VCN order; None for a hole.
            clusters = []
            for vcn, lcn, count in runs:
                assert vcn == len(clusters)
                clusters += [None if lcn is None else lcn + i for i in range(count)]
            per_unit = UNIT // CLUSTER
            for u in range(0, len(clusters), per_unit):
                unit = clusters[u:u + per_unit]
                used = [c for c in unit if c is not None]
                if not used or len(used) == len(unit):
                    continue  # all hole (zeros) or stored uncompressed
                data = b""
                for c in used:
                    img.seek(c * CLUSTER)
                    data += img.read(CLUSTER)
                offset = u * CLUSTER
                plain = min(UNIT, length - offset)
                rows.append(f"lznt1\t0\t{UNIT}\t{name}\t{offset}\t{plain}\t{blob.tell()}\t{len(data)}")
                blob.write(data)
    return rows


def lznt1_prefix(data, limit):
    """The first whole chunks of an LZNT1 stream within `limit` bytes, and
    their count."""
    at = 0
    count = 0
    while at + 2 <= len(data):
        header = data[at] | (data[at + 1] << 8)
        size = (header & 0x0FFF) + 3
        if header == 0 or at + size > limit:
            break
        at += size
        count += 1
    return data[:at], count


def fuzz_seeds(rows, blob_path):
    """A few small seeds per decoder: output size - 1 as u16, then the input."""
    with open(blob_path, "rb") as f:
        blob = f.read()
    names = {"lznt1": "lznt1_fuzz", "xpress": "xpress_fuzz", "lzx": "lzx_fuzz"}
    seen = set()
    for row in rows:
        codec, level, out_size, source, offset, length, boff, bsize = row.split("\t")
        data = blob[int(boff):int(boff) + int(bsize)]
        out_size = int(out_size)
        if codec == "lznt1":
            data, chunks = lznt1_prefix(data, 8000)
            out_size = chunks * 4096
        if len(data) > 16000 or (codec, source) in seen:
            continue
        seen.add((codec, source))
        d = os.path.join(ROOT, "ntfs-core", "fuzz", "corpus", names[codec])
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, f"{source}-{level}.bin"), "wb") as f:
            f.write(struct.pack("<H", out_size - 1) + data)


def main():
    sources = make_sources()
    blob_path = os.path.join(HERE, "vectors.bin")
    if os.path.exists(blob_path):
        os.remove(blob_path)
    with tempfile.TemporaryDirectory() as tmp:
        rows = wim_vectors(sources, blob_path, tmp) + lznt1_vectors(sources, blob_path, tmp)
    with open(os.path.join(HERE, "vectors.tsv"), "w") as f:
        f.write("# codec\tlevel\tout_size\tsource\toffset\tlength\tblob_offset\tblob_size\n")
        f.write("".join(r + "\n" for r in rows))
    fuzz_seeds(rows, blob_path)
    print(f"{len(rows)} vectors, {os.path.getsize(blob_path)} bytes", file=sys.stderr)


if __name__ == "__main__":
    main()
