#!/usr/bin/env python3
"""Fills a mounted ntfs-3g volume for make-volumes.sh and writes its manifest.

  fill-volume.py fill <volume> <mountpoint> <sidecar.json> [<wofcompress>]
  fill-volume.py fill-wsl <volume> <mountpoint> <sidecar.json>
  fill-volume.py manifest <image> <mountpoint> <sidecar.json> <volume>
  fill-volume.py verify <image> <manifest.tsv> <sidecar.json> [<wofcompress>]

"fill" runs on a read-write mount with streams_interface=windows; "manifest"
runs on a read-only mount with streams_interface=xattr and posix_nlink, and
prints the manifest (format: README.md). Contents come from seeded generators,
so every run writes the same bytes. The sidecar carries what the mount cannot
show: the plaintext of system-compressed files and the targets of reparse
links as this project's engine forms them.
"""

import errno
import json
import os
import random
import stat
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ntfsimage  # noqa: E402

FNV_OFFSET = 0xCBF29CE484222325
FNV_PRIME = 0x100000001B3
MASK64 = (1 << 64) - 1

TAG_SYMLINK = 0xA000000C
TAG_MOUNT_POINT = 0xA0000003
TAG_WOF = 0x80000017
ATTR_DIRECTORY = 0x10
ATTR_COMPRESSED = 0x800


def fnv1a64(data, h=FNV_OFFSET):
    for b in data:
        h = ((h ^ b) * FNV_PRIME) & MASK64
    return h


def fnv_hex(data):
    return "%016x" % fnv1a64(data)


def gen_random(seed, n):
    return random.Random(seed).randbytes(n)


WORDS = ("alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo "
         "lima mike november oscar papa quebec romeo sierra tango uniform victor "
         "whiskey xray yankee zulu").split()


def _sentence(i):
    r = random.Random(i)
    return " ".join(r.choice(WORDS) for _ in range(3 + i % 9)) + ".\n"


SENTENCES = [_sentence(i) for i in range(32)]


def gen_text(seed, n):
    """Well-compressible text: each 256-byte block starts with its offset in
    hex, so that a block read from the wrong place never matches, and goes on
    with sentences picked at random from a small set."""
    r = random.Random(seed)
    out = bytearray()
    while len(out) < n:
        block = bytearray(b"%07x:" % len(out))
        while len(block) < 256:
            block += SENTENCES[r.randrange(32)].encode()
        out += block[:256]
    return bytes(out[:n])


def gen_labelled(seed, n, block=4096):
    """Cheap to store yet position-checked: every block starts with its
    offset in hex and goes on with one fixed text, so that a block read from
    the wrong place never matches while the whole compresses to almost
    nothing."""
    body = gen_text(seed, block)
    out = bytearray()
    while len(out) < n:
        label = b"%08x:" % len(out)
        out += label + body[len(label):block]
    return bytes(out[:n])


def write_file(path, data, mode="wb"):
    with open(path, mode) as f:
        f.write(data)


def write_sparse(path, pieces, size=None):
    """pieces: [(offset, bytes)]; holes between them are never written."""
    with open(path, "wb") as f:
        for off, data in pieces:
            f.seek(off)
            f.write(data)
    if size is not None:
        os.truncate(path, size)


def set_attrib(path, value):
    os.setxattr(path, "system.ntfs_attrib_be", value.to_bytes(4, "big"),
                follow_symlinks=False)


def get_attrib(path):
    return int.from_bytes(os.getxattr(path, "system.ntfs_attrib_be", follow_symlinks=False), "big")


def rp_symlink(substitute, print_name, relative):
    s = substitute.encode("utf-16le")
    p = print_name.encode("utf-16le")
    body = struct.pack("<HHHHI", 0, len(s), len(s), len(p), 1 if relative else 0) + s + p
    return struct.pack("<IHH", TAG_SYMLINK, len(body), 0) + body


def rp_mount_point(substitute, print_name):
    s = substitute.encode("utf-16le")
    p = print_name.encode("utf-16le")
    # each name is followed by a UTF-16 NUL that the lengths do not count
    body = struct.pack("<HHHH", 0, len(s), len(s) + 2, len(p)) + s + b"\0\0" + p + b"\0\0"
    return struct.pack("<IHH", TAG_MOUNT_POINT, len(body), 0) + body


def rp_wof(algorithm):
    body = struct.pack("<IIII", 1, 2, 1, algorithm)
    return struct.pack("<IHH", TAG_WOF, len(body), 0) + body


def posix_target(target, relative, depth):
    """The engine's POSIX form of a Windows link target (None: no form)."""
    if relative:
        return target.replace("\\", "/")
    if target.startswith("\\??\\"):
        target = target[4:]
    if len(target) < 2 or not target[0].isascii() or not target[0].isalpha() or target[1] != ":":
        return None
    rest = target[2:].replace("\\", "/").lstrip("/")
    out = ("../" * depth + rest).rstrip("/")
    return out if out else "."


class Filler:
    def __init__(self, root, sidecar_path):
        self.root = root
        self.sidecar_path = sidecar_path
        self.side = {"content": {}, "links": {}, "notes": {}}
        if os.path.exists(sidecar_path):
            with open(sidecar_path) as f:
                self.side = json.load(f)

    def p(self, rel):
        return os.path.join(self.root, rel)

    def save(self):
        with open(self.sidecar_path, "w") as f:
            json.dump(self.side, f, indent=1, sort_keys=True, ensure_ascii=False)

    def mkdirs(self, rel):
        os.makedirs(self.p(rel), exist_ok=True)

    def file(self, rel, data):
        self.mkdirs(os.path.dirname(rel) or ".")
        write_file(self.p(rel), data)

    def stream(self, rel, name, data):
        # streams_interface=windows: "file:stream" names the stream
        write_file(self.p(rel) + ":" + name, data)

    def link(self, rel, tag, substitute, print_name, relative, directory):
        path = self.p(rel)
        if directory:
            os.mkdir(path)
        else:
            write_file(path, b"")
        data = (rp_symlink(substitute, print_name, relative) if tag == TAG_SYMLINK
                else rp_mount_point(substitute, print_name))
        os.setxattr(path, "system.ntfs_reparse_data", data)
        depth = len([c for c in rel.split("/")[:-1] if c])
        target = posix_target(substitute, relative, depth)
        self.side["links"][rel] = {
            "kind": "symlink" if tag == TAG_SYMLINK else "junction",
            "target": target, "substitute": substitute, "relative": relative}

    def interix_symlink(self, rel, target):
        # ntfs-3g's default symlink is a plain file holding "IntxLNK\1" + UTF-16
        os.symlink(target, self.p(rel))
        self.side["links"][rel] = {
            "kind": "file", "interix": True,
            "content": fnv_hex(b"IntxLNK\x01" + target.encode("utf-16le")),
            "size": 8 + 2 * len(target), "target": None}

    def wof(self, tool, rel, data, algorithm):
        """System-compressed file: WofCompressedData stream, sparse unnamed
        $DATA of the logical size, and the WOF reparse point."""
        path = self.p(rel)
        write_file(path, b"")
        with tempfile.TemporaryDirectory() as tmp:
            plain = os.path.join(tmp, "plain")
            packed = os.path.join(tmp, "packed")
            write_file(plain, data)
            subprocess.run([tool, str(algorithm), plain, packed], check=True)
            with open(packed, "rb") as f:
                stored = f.read()
        write_file(path + ":WofCompressedData", stored)
        os.truncate(path, len(data))
        os.setxattr(path, "system.ntfs_reparse_data", rp_wof(algorithm))
        self.side["content"][rel] = {"size": len(data), "fnv": fnv_hex(data),
                                     "wof_algorithm": algorithm, "stored": len(stored)}


# ---------------------------------------------------------------- volumes

def fill_geometry(f, seed):
    """A few files of each storage form and one directory with index blocks."""
    f.file("hello.txt", b"Hello, NTFS!\n")
    f.file("empty.txt", b"")
    f.file("data.bin", gen_random(seed + 1, 12_000))
    f.file("text.txt", gen_text(seed + 2, 100_000))
    write_sparse(f.p("sparse.bin"), [(0, gen_random(seed + 3, 5000)),
                                     (700_000, gen_random(seed + 4, 3000))])
    f.file("sub/nested/deep.txt", b"deep file\n")
    f.stream("hello.txt", "note", b"a small named stream\n")
    f.mkdirs("many")
    for i in range(300):
        f.file("many/entry-%03d.txt" % i, ("entry %d\n" % i).encode())


def fill_populated(f):
    # resident and non-resident plain files
    f.file("plain/empty", b"")
    f.file("plain/one-byte", b"x")
    f.file("plain/hello.txt", b"Hello, NTFS!\n")
    f.file("plain/resident-600", gen_random(101, 600))
    f.file("plain/nonresident-4096", gen_random(102, 4096))
    f.file("plain/nonresident-10000", gen_random(103, 10000))
    f.file("plain/text-300k.txt", gen_text(104, 300_000))
    f.file("plain/" + "n" * 251 + ".txt", b"a name of 255 units\n")
    f.file("plain/deep/a/b/c/d/e/f/g/leaf.txt", b"seven levels down\n")
    f.mkdirs("plain/empty-dir")

    # sparse files; ntfs-3g marks them sparse (0x200)
    f.mkdirs("sparse")
    write_sparse(f.p("sparse/holes.bin"), [(0, gen_text(111, 65536)),
                                           (3 << 20, gen_text(112, 65536)),
                                           ((8 << 20) + 5, gen_random(113, 100))])
    write_sparse(f.p("sparse/hole-at-start.bin"), [(1 << 20, gen_text(114, 9000))])
    # extending by truncate leaves the initialized size below the data size
    write_file(f.p("sparse/uninit-tail.bin"), gen_text(115, 10000))
    os.truncate(f.p("sparse/uninit-tail.bin"), 2 << 20)

    # names that differ only in case, in one directory (POSIX namespace)
    f.file("case/ABC", b"upper case name\n")
    f.file("case/abc", b"lower case name\n")
    f.file("case/Mixed.Txt", b"mixed\n")

    # a Win32 long name with a DOS short name
    f.file("dos/LongFileName.txt", b"has a short name\n")
    os.setxattr(f.p("dos/LongFileName.txt"), "system.ntfs_dos_name", b"LONGFI~1.TXT")
    f.mkdirs("dos/Long Directory Name")
    os.setxattr(f.p("dos/Long Directory Name"), "system.ntfs_dos_name", b"LONGDI~1")

    # non-ASCII names, including one outside the BMP (a surrogate pair)
    for name, text in (("caf\u00e9.txt", b"precomposed e acute\n"),
                       ("cafe\u0301.txt", b"e with combining acute\n"),
                       ("\u65e5\u672c\u8a9e.txt", b"japanese\n"),
                       ("\u00c4rger", b"A umlaut\n"),
                       ("\U0001F600.txt", b"emoji\n")):
        f.file("unicode/" + name, text)

    # a directory of 2,000 names: several levels of index blocks
    f.mkdirs("bigdir")
    for i in range(2000):
        # lengths vary so that the B-tree's entries do too; the letters are
        # regular so that the index blocks compress well
        tail = "abcdefghijklmnopqrstuvwxyz"[:(i * 7) % 26]
        name = "f%04d-%s" % ((i * 7919) % 2000, tail)
        write_file(f.p("bigdir/" + name), b"" if i % 3 else ("%d\n" % i).encode())

    # named streams, small (resident) and large (non-resident)
    f.file("streams/file.txt", b"main data\n")
    f.stream("streams/file.txt", "small", b"small stream\n")
    f.stream("streams/file.txt", "large", gen_text(131, 200_000))
    f.stream("streams/file.txt", "empty", b"")
    f.stream("streams/file.txt", "com.apple.metadata\uf03akMDItemWhereFroms",
             b"xattr stored with U+F03A for the colon\n")
    f.mkdirs("streams/dir-with-stream")
    f.stream("streams/dir-with-stream", "dirstream", b"a stream on a directory\n")
    f.file("streams/only-streams", b"")
    for i in range(5):
        f.stream("streams/only-streams", "s%d" % i, gen_text(140 + i, 100 * (i + 1)))

    # reparse links made through system.ntfs_reparse_data
    f.file("links/target.txt", b"link target\n")
    f.mkdirs("links/dir/sub")
    f.link("links/rel-file", TAG_SYMLINK, "target.txt", "target.txt", True, False)
    f.link("links/dir/sub/rel-up", TAG_SYMLINK, "..\\..\\target.txt", "..\\..\\target.txt", True, False)
    f.link("links/abs-file", TAG_SYMLINK, "\\??\\C:\\links\\target.txt", "C:\\links\\target.txt", False, False)
    f.link("links/dir/sub/abs-deep", TAG_SYMLINK, "\\??\\C:\\plain\\hello.txt", "C:\\plain\\hello.txt", False, False)
    f.link("links/abs-dir", TAG_SYMLINK, "\\??\\C:\\plain", "C:\\plain", False, True)
    f.link("links/abs-root", TAG_SYMLINK, "\\??\\D:\\", "D:\\", False, False)
    f.link("links/abs-unc", TAG_SYMLINK, "\\??\\UNC\\server\\share\\x", "\\\\server\\share\\x", False, False)
    f.link("links/abs-no-prefix", TAG_SYMLINK, "C:\\links\\target.txt", "C:\\links\\target.txt", False, False)
    f.link("links/junction", TAG_MOUNT_POINT, "\\??\\C:\\bigdir", "C:\\bigdir", False, True)
    f.link("links/dir/junction-deep", TAG_MOUNT_POINT, "\\??\\C:\\links\\dir\\sub", "C:\\links\\dir\\sub", False, True)
    f.link("links/junction-root", TAG_MOUNT_POINT, "\\??\\C:\\", "C:\\", False, True)
    f.interix_symlink("links/interix", "target.txt")

    # a compressed directory: new files in it are LZNT1-compressed
    f.mkdirs("compressed")
    set_attrib(f.p("compressed"), ATTR_DIRECTORY | ATTR_COMPRESSED)
    f.file("compressed/zeros-256k", bytes(256 << 10))
    f.file("compressed/text-300k.txt", gen_text(151, 300_000))
    f.file("compressed/random-70k.bin", gen_random(152, 70_000))
    f.file("compressed/small.txt", b"small compressed-flag file\n")
    f.file("compressed/mixed.bin", gen_text(153, 70_000) + gen_random(154, 20_000) + bytes(70_000)
           + gen_text(155, 70_000))
    write_sparse(f.p("compressed/sparse-middle.bin"),
                 [(0, gen_text(156, 65536)), (5 << 20, gen_text(157, 40_000))])
    write_file(f.p("compressed/sparse-tail.bin"), gen_text(158, 100_000))
    os.truncate(f.p("compressed/sparse-tail.bin"), 1 << 20)
    f.file("compressed/unit-edge", gen_text(159, 65536 * 2 + 1))
    f.mkdirs("compressed/subdir")
    f.file("compressed/subdir/inherits.txt", gen_text(160, 100_000))

    # 150 names of one file in two directories (non-resident attribute list)
    f.file("hardlinks/a/original", b"one file, 150 names\n")
    f.mkdirs("hardlinks/b")
    for i in range(1, 150):
        d = "a" if i % 2 else "b"
        os.link(f.p("hardlinks/a/original"),
                f.p("hardlinks/%s/another-name-for-the-same-file-%03d" % (d, i)))
    f.file("hardlinks/two/one", b"two names\n")
    os.link(f.p("hardlinks/two/one"), f.p("hardlinks/two/other"))

    fragment(f, "frag/fragmented.bin", 1_600_000, 171)


def fill_with_clusters(f, directory, byte):
    """Write 4 KiB files into directory until the volume is full; returns
    their paths in the order written."""
    f.mkdirs(directory)
    fills = []
    while True:
        p = f.p("%s/%05d" % (directory, len(fills)))
        try:
            write_file(p, byte * 4096)
        except OSError as e:
            if e.errno != errno.ENOSPC:
                raise
            if os.path.exists(p):
                os.unlink(p)
            return fills
        fills.append(p)


def fill_ballast(f, rel):
    """One file of zeros written until the volume is full; its path."""
    ballast = f.p(rel)
    with open(ballast, "wb") as out:
        chunk = bytes(1 << 20)
        try:
            while True:
                out.write(chunk)
                out.flush()
        except OSError as e:
            if e.errno != errno.ENOSPC:
                raise
    return ballast


def fragment(f, rel, size, seed):
    """Write rel into single-cluster holes so its runlist needs extension
    records: fill the free space, punch a hole every other cluster, write."""
    f.mkdirs("frag")
    ballast = fill_ballast(f, "frag/ballast")
    os.truncate(ballast, max(0, os.path.getsize(ballast) - (5 << 20)) // 4096 * 4096)
    fills = fill_with_clusters(f, "frag/fill", b"\xA5")
    for p in fills[::2]:
        os.unlink(p)
    # somewhat less than the holes hold: the runlist's growth needs clusters too
    size = min(size, (len(fills) // 2 - 40) * 4096)
    f.file(rel, gen_text(seed, size))
    os.unlink(ballast)
    for p in fills[1::2]:
        os.unlink(p)
    os.rmdir(f.p("frag/fill"))
    f.side["notes"]["fragment_fill_files"] = len(fills)
    f.side["notes"]["fragment_size"] = size


def fill_mft_attrlist(f):
    """Grow $MFT into the holes of a full volume until its runlist no longer
    fits in record 0, then delete most of what made it grow."""
    f.mkdirs("names")
    fills = fill_with_clusters(f, "fill", b"\x5A")
    for p in fills[::2]:
        os.unlink(p)
    n = 0
    try:
        while True:
            write_file(f.p("names/r%05d" % n), b"")
            n += 1
    except OSError as e:
        if e.errno != errno.ENOSPC:
            raise
    for p in fills[1::2]:
        os.unlink(p)
    os.rmdir(f.p("fill"))
    for i in range(n):
        if i % 50:
            os.unlink(f.p("names/r%05d" % i))
    f.file("readme.txt", b"$MFT of this volume has an attribute list\n")
    f.side["notes"]["mft_fill_files"] = len(fills)
    f.side["notes"]["mft_names"] = n


def write_checkerboard(path, cluster_size, holes):
    """A sparse file of `holes` clusters of data, each followed by a hole."""
    block = b"\x01" * cluster_size
    fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o644)
    try:
        for i in range(holes):
            os.pwrite(fd, block, 2 * i * cluster_size)
            os.ftruncate(fd, (2 * i + 2) * cluster_size)
    finally:
        os.close(fd)


def fill_checkerboard(f, cluster_size, holes):
    """Free space as single clusters: a sparse file grown by one cluster of
    data and one cluster of hole at a time, which ntfs-3g places every other
    cluster, so that each hole stays free. Then the journal file (ntfs-3g
    places it mostly in the free run that the filler left); "grow" and
    "ballast" are empty files for the writer's tests."""
    write_checkerboard(f.p("filler"), cluster_size, holes)
    f.file(".varnontfs-journal", b"Z" * 262144)
    f.file("grow", b"")
    f.file("ballast", b"")
    f.side["notes"]["checkerboard_holes"] = holes


def sparse_file(f, rel, pieces, size):
    """A sparse file of `size` bytes holding `pieces`; its hash is worked out
    without reading it: over a zero byte FNV-1a only multiplies by the prime."""
    write_sparse(f.p(rel), pieces, size)
    h, pos = FNV_OFFSET, 0
    for off, data in sorted(pieces):
        h = h * pow(FNV_PRIME, off - pos, 1 << 64) & MASK64
        h = fnv1a64(data, h)
        pos = off + len(data)
    h = h * pow(FNV_PRIME, size - pos, 1 << 64) & MASK64
    f.side["content"][rel] = {"size": size, "fnv": "%016x" % h}


def fill_sparse(f):
    """Sparse files far larger than the volume, small ones for the write
    exerciser, and one file with hundreds of names in as many directories."""
    sparse_file(f, "big-1g.bin", [(0, gen_text(401, 4096)), (512 << 20, gen_random(402, 4096)),
                                  ((1 << 30) - 4096, gen_text(403, 4096))], 1 << 30)
    sparse_file(f, "forty.bin", [(20 << 20, gen_text(404, 4096))], 40 << 20)
    f.mkdirs("small")
    sparse_file(f, "small/holes.bin", [(0, gen_random(405, 5000)), (300_000, gen_text(406, 10_000)),
                                       (1_500_003, gen_random(407, 777))], 2 << 20)
    sparse_file(f, "small/hole-first.bin", [(1 << 20, gen_text(408, 9000))], (1 << 20) + 9000)
    # extending by truncate leaves a hole past the initialized size
    write_file(f.p("small/tail.bin"), gen_text(409, 10_000))
    os.truncate(f.p("small/tail.bin"), 3 << 20)
    f.file("small/plain.bin", gen_random(410, 70_000))
    # 300 names of one file, each in a directory of its own
    f.file("names/shared.txt", gen_text(411, 3000))
    for i in range(300):
        f.mkdirs("names/d%03d" % i)
        os.link(f.p("names/shared.txt"), f.p("names/d%03d/link.txt" % i))


def fill_state_base(f):
    """The base of the write-safety states: hiberfil.sys is non-resident so
    that patch-volume.py can rewrite its first four bytes in place."""
    f.file("readme.txt", b"write-safety state test volume\n")
    f.file("data.bin", gen_text(201, 20000))
    f.file("hiberfil.sys", b"wake" + gen_text(202, 8188))


WOF_ALGORITHMS = (("xpress4k", 0, 4096), ("lzx", 1, 32768),
                  ("xpress8k", 2, 8192), ("xpress16k", 3, 16384))


def fill_wof(f, tool):
    for name, alg, chunk in WOF_ALGORITHMS:
        d = "wof/" + name
        f.mkdirs(d)
        base = 300 + 10 * alg
        f.wof(tool, d + "/text-200k.txt", gen_text(base, 200_000), alg)
        f.wof(tool, d + "/random-40k.bin", gen_random(base + 1, 40_000), alg)
        # compressible and incompressible chunks alternate
        mixed = b"".join(gen_text(base + 2 + i, chunk) if i % 2 == 0 else gen_random(base + 20 + i, chunk)
                         for i in range(4)) + gen_text(base + 3, 1234)
        f.wof(tool, d + "/mixed.bin", mixed, alg)
        f.wof(tool, d + "/one-chunk.txt", gen_text(base + 4, chunk), alg)
        f.wof(tool, d + "/chunk-plus-one.txt", gen_text(base + 5, chunk + 1), alg)
        f.wof(tool, d + "/small.txt", gen_text(base + 6, 300), alg)
        f.wof(tool, d + "/zeros-100k", bytes(100_000), alg)
    f.wof(tool, "wof/empty", b"", 0)
    f.file("wof/plain.txt", b"an ordinary file beside the compressed ones\n")


def xattr_stream(f, rel, name, data):
    """A named stream set as a user extended attribute (streams_interface=xattr)."""
    os.setxattr(f.p(rel), "user." + name, data)


def ntfs_ea(entries):
    """The $EA value that system.ntfs_ea takes: packed entries (next-entry
    offset, also on the last one; flags; name length; value length; name;
    NUL; value), each padded to 4 bytes."""
    out = b""
    for name, value in entries:
        body = struct.pack("<BBH", 0, len(name), len(value)) + name + b"\0" + value
        body += b"\0" * (-(4 + len(body)) % 4)
        out += struct.pack("<I", 4 + len(body)) + body
    return out


KOREAN = "\ud30c\uc77c\uc774\ub984\ud55c\uad6d\uc5b4\ub514\ub809\ud130\ub9ac"  # 파일이름한국어디렉터리
ALPHABET = "abcdefghijklmnopqrstuvwxyz"


def grown_name(i):
    """Names of the grown directory: numbered, so that each insertion goes to
    the end of the index (blocks are left half full), 42 units long, every
    tenth Korean and every fiftieth ending in a surrogate pair."""
    tail = "-entry-with-a-longish-name-abcdefghij"
    if i % 10 == 3:
        tail = "-" + KOREAN * 3 + tail[:4]
    if i % 50 == 7:
        tail = tail[:-2] + "\U0001F600"
    return "%05d%s" % (i, tail)


def fill_grown_directory(f, count, beside, cluster):
    """A directory grown while the files beside it grow: every fifth name
    one cluster is added to one of them, so the index blocks and their data
    interleave and the index allocation is fragmented."""
    f.mkdirs("grown/big")
    f.mkdirs("grown/beside")
    sides = [open(f.p("grown/beside/log-%d.bin" % k), "wb") for k in range(beside)]
    sizes = [0] * beside
    for i in range(count):
        write_file(f.p("grown/big/" + grown_name(i)), b"" if i % 100 else gen_text(500 + i, 100 + i % 900))
        if i % 5 == 0:
            k = (i // 5) % beside
            data = gen_labelled(600 + k, sizes[k] + cluster)[sizes[k]:]
            sides[k].write(data)
            sides[k].flush()
            sizes[k] += cluster
    for s in sides:
        s.close()


def fill_many_streams(f):
    """A file with hundreds of named streams set as extended attributes (the
    largest 64 KiB, the most Linux passes in one call), and
    a directory with streams and entries: ntfs-3g moves them to extension
    records (one stream each once the base record is full), making the small
    ones non-resident too."""
    f.file("streams/many.txt", b"the unnamed stream\n")
    for i in range(300):
        xattr_stream(f, "streams/many.txt", "s%03d-%s" % (i, ALPHABET[:i % 20]),
                     gen_text(700 + i, 8 + (i * 53) % 600))
    xattr_stream(f, "streams/many.txt", "large", gen_labelled(1001, 65_536))
    xattr_stream(f, "streams/many.txt", "com.apple.metadata\uf03akMDItemWhereFroms",
                 b"xattr stored with U+F03A for the colon\n")
    xattr_stream(f, "streams/many.txt", "empty", b"")
    f.mkdirs("streams/dir")
    for i in range(40):
        xattr_stream(f, "streams/dir", "d%02d" % i, gen_text(1100 + i, 40 + 7 * i))
    for i in range(60):
        f.file("streams/dir/entry-%02d-%s" % (i, ALPHABET[:i % 26]), b"" if i % 4 else b"%d\n" % i)


def fill_many_links(f, count):
    """One file with `count` names in three directories (and a fourth name
    of 255 units): every $FILE_NAME after the first few is in an extension
    record and the attribute list is non-resident."""
    for d in ("one", "two", "three"):
        f.mkdirs("links/" + d)
    f.file("links/one/original", gen_text(1200, 5000))
    for i in range(1, count):
        d = ("one", "two", "three")[i % 3]
        stem = ("\ud558\ub4dc\ub9c1\ud06c-%03d" % i) if i % 7 == 0 else ("name-%03d-%s" % (i, ALPHABET[:i % 26]))
        os.link(f.p("links/one/original"), f.p("links/%s/%s" % (d, stem)))
    os.link(f.p("links/one/original"), f.p("links/two/" + "L" * 251 + ".txt"))


def fill_xattr_file(f):
    """A file whose two 250-unit names and extended attributes need an
    attribute list: user attributes as named streams (small, U+F03A-named,
    one of 60,000 bytes) and an NTFS $EA as Linux systems write it."""
    rel = "xattr/" + "x" * 246 + ".txt"
    f.file(rel, gen_text(1300, 3000))
    os.link(f.p(rel), f.p("xattr/" + "y" * 246 + ".txt"))
    xattr_stream(f, rel, "com.apple.FinderInfo", bytes(range(32)))
    xattr_stream(f, rel, "com.apple.quarantine", b"0083;5e0be100;Safari;F643CD5F-6071-46AB-83AB-390BA944DEC5")
    xattr_stream(f, rel, "com.apple.metadata\uf03akMDItemWhereFroms", gen_text(1301, 200))
    xattr_stream(f, rel, "big", gen_labelled(1302, 60_000))
    os.setxattr(f.p(rel), "system.ntfs_ea", ntfs_ea([
        (b"$LXUID", struct.pack("<I", 1000)), (b"$LXGID", struct.pack("<I", 1000)),
        (b"$LXMOD", struct.pack("<I", 0o100644)), (b"USER.NOTE", gen_text(1303, 120))]))


def fill_checkerboard_holes(f, rel, cluster, spare):
    """Fills the free space but `spare` clusters every other cluster with
    one sparse file (data, hole, data, ...): ntfs-3g places each data cluster
    two after the last, leaving the holes free, as long as the volume has
    room past them. Returns the number of holes."""
    st = os.statvfs(f.root)
    holes = (st.f_bfree * st.f_frsize // cluster - spare) // 2
    write_checkerboard(f.p(rel), cluster, holes)
    return holes


def fill_fragmented(f, rel, clusters, cluster):
    """A file in single-cluster fragments: its runs fill the base record and
    several extension records, behind a non-resident attribute list. A
    ballast fills the volume (the MFT zone too) and gives back room for the
    checkerboard, so that no larger free run is left anywhere."""
    f.mkdirs("frag")
    ballast = fill_ballast(f, "frag/ballast")
    room = (2 * clusters + 256) * cluster
    os.truncate(ballast, max(0, os.path.getsize(ballast) - room) // cluster * cluster)
    holes = fill_checkerboard_holes(f, "frag/filler", cluster, 64)
    # the runlist's extension records and the attribute list take clusters too
    clusters = min(clusters, holes - 64)
    f.file(rel, gen_labelled(1400, clusters * cluster))
    os.unlink(f.p("frag/filler"))
    os.unlink(ballast)
    f.side["notes"]["fragment_holes"] = holes
    f.side["notes"]["fragment_clusters"] = clusters


def fill_extension_records(f):
    """Attributes that ntfs-3g keeps in extension records (runs on a mount
    with streams_interface=xattr)."""
    fill_grown_directory(f, 2400, 4, 4096)
    fill_many_streams(f)
    fill_many_links(f, 300)
    fill_xattr_file(f)
    fill_fragmented(f, "frag/fragmented.bin", 1200, 4096)


FIXED_TIME = 132223104000000000  # 2020-01-01 00:00 UTC in NTFS ticks


def fix_times(root):
    """Creation, modification and access times of every item to one value
    (ntfs-3g always sets the MFT change time to now)."""
    times = struct.pack("<4Q", FIXED_TIME, FIXED_TIME, FIXED_TIME, FIXED_TIME)
    for dirpath, dirnames, filenames in os.walk(root, topdown=False):
        for n in filenames + dirnames + ["."]:
            p = os.path.join(dirpath, n)
            os.setxattr(p, "system.ntfs_times", times, follow_symlinks=False)


def fill(volume, root, sidecar, tool=None):
    f = Filler(root, sidecar)
    if volume.startswith("geom-"):
        fill_geometry(f, sum(volume.encode()))
    elif volume == "populated":
        fill_populated(f)
    elif volume == "mft-attrlist":
        fill_mft_attrlist(f)
    elif volume == "wof":
        fill_wof(f, tool)
    elif volume == "state-base":
        fill_state_base(f)
    elif volume == "extension-records":
        fill_extension_records(f)
    elif volume == "checkerboard":
        fill_checkerboard(f, 512, 26000)
    elif volume == "sparse":
        fill_sparse(f)
    else:
        raise SystemExit("unknown volume " + volume)
    fix_times(root)
    f.save()


def fill_wsl(volume, root, sidecar):
    """Second mount with special_files=wsl: an ntfs-3g WSL symlink, reparse
    tag 0xA000001D, which the engine sees as a reparse point of another kind."""
    f = Filler(root, sidecar)
    os.symlink("target.txt", f.p("links/wsl"))
    data = os.getxattr(f.p("links/wsl"), "system.ntfs_reparse_data", follow_symlinks=False)
    tag = struct.unpack_from("<I", data, 0)[0]
    f.side["links"]["links/wsl"] = {"kind": "file", "other_tag": tag, "target": None}
    f.save()


# ---------------------------------------------------------------- manifest

def ntfscat_stream(image, ino, name):
    # -f: the image is also open read-only by the manifest mount
    out = subprocess.run(["ntfscat", "-f", "-a", "0x80", "-n", name, "-i", str(ino), image],
                         check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return out.stdout


def read_all(path):
    h = FNV_OFFSET
    n = 0
    with open(path, "rb") as fh:
        while True:
            b = fh.read(1 << 20)
            if not b:
                return n, "%016x" % h
            h = fnv1a64(b, h)
            n += len(b)


def check_link_against_ntfs3g(root, rel, path, link):
    """ntfs-3g's readlink must agree with the engine's form: equal for a
    relative link; for an absolute one ntfs-3g names a path under the mount
    point, which must be where the engine's relative form leads."""
    shown = os.readlink(path)
    target = link["target"]
    if link["relative"]:
        assert shown == target, (rel, shown, target)
    elif target is not None and shown.startswith(root + "/") and "/.NTFS-3G/" not in shown:
        mine = os.path.normpath(os.path.join(os.path.dirname(rel), target))
        assert os.path.normpath(shown[len(root) + 1:]) == mine, (rel, shown, target)


def manifest(image, root, sidecar, volume):
    with open(sidecar) as fh:
        side = json.load(fh)
    img = ntfsimage.Image(image)
    b = img.boot
    rows = []

    def xget(path, name):
        try:
            return os.getxattr(path, name, follow_symlinks=False)
        except OSError as e:
            if e.errno in (errno.ENODATA, errno.EOPNOTSUPP, errno.EPERM):
                return None
            raise

    def visit(rel, path):
        st = os.lstat(path)
        attrs_raw = xget(path, "system.ntfs_attrib_be")
        attrs = "%08x" % int.from_bytes(attrs_raw, "big") if attrs_raw else "-"
        dos = xget(path, "system.ntfs_dos_name")
        dosname = dos.decode("utf-8") if dos else "-"
        ino = st.st_ino
        link = side["links"].get(rel)
        content = side["content"].get(rel)
        if stat.S_ISDIR(st.st_mode) and not link:
            rows.append((rel, "dir", 0, 1, "-", "-", attrs, ino, dosname))
        elif link and link["kind"] in ("symlink", "junction"):
            target = link["target"]
            check_link_against_ntfs3g(root, rel, path, link)
            rows.append((rel, link["kind"], len(target.encode()) if target else 0, 1, "-",
                         target if target else "-", attrs, ino, dosname))
        elif link and link.get("interix"):
            rows.append((rel, "file", link["size"], st.st_nlink, link["content"], "-", attrs, ino, dosname))
        elif link and "other_tag" in link:
            raw = xget(path, "system.ntfs_reparse_data")
            rows.append((rel, "file", 0, st.st_nlink, "-", "-", attrs, ino, dosname))
            assert raw and struct.unpack_from("<I", raw, 0)[0] == link["other_tag"]
        elif content:
            rows.append((rel, "file", content["size"], st.st_nlink, content["fnv"], "-", attrs, ino, dosname))
        elif stat.S_ISREG(st.st_mode):
            n, h = read_all(path)
            assert n == st.st_size, rel
            rows.append((rel, "file", n, st.st_nlink, h, "-", attrs, ino, dosname))
        else:
            raise SystemExit("unexpected item " + rel)
        for x in sorted(os.listxattr(path, follow_symlinks=False)):
            if not x.startswith("user."):
                continue
            name = x[5:]
            if name == "WofCompressedData":
                continue
            data = ntfscat_stream(image, ino, name)
            rows.append((rel + ":" + name, "stream", len(data), 0, fnv_hex(data), "-", "-", ino, "-"))
        if stat.S_ISDIR(st.st_mode) and not link:
            for entry in sorted(os.listdir(path)):
                visit(entry if rel == "." else rel + "/" + entry, os.path.join(path, entry))

    visit(".", root)
    # links recorded by the filler but not seen through the mount would be a bug
    seen = {r[0] for r in rows}
    for rel in list(side["links"]) + list(side["content"]):
        assert rel in seen, "missing " + rel

    out = sys.stdout
    out.write("# VarnoNTFS test volume manifest, format 1\n")
    out.write("# volume=%s sector_size=%d cluster_size=%d record_size=%d index_block_size=%d "
              "serial=%016x total_sectors=%d mft_lcn=%d mftmirr_lcn=%d\n"
              % (volume, b.bytes_per_sector, b.cluster_size, b.record_size, b.index_block_size,
                 b.serial, b.total_sectors, b.mft_lcn, b.mftmirr_lcn))
    out.write("# path\tkind\tsize\tlinks\tfnv1a64\ttarget\tattrs\tmft\tdosname\n")
    rows.sort(key=lambda r: (r[0] != ".", r[0].encode("utf-8")))
    for r in rows:
        out.write("\t".join(str(x) for x in r) + "\n")


def verify(image, manifest_path, sidecar, tool=None):
    """Read every plain file of a manifest back with ntfscat from the
    unmounted image and compare sizes and hashes; system-compressed files are
    read as their WofCompressedData stream and decompressed by wofcompress."""
    with open(sidecar) as fh:
        side = json.load(fh)
    done = set()
    checked = 0
    with open(manifest_path, encoding="utf-8") as fh:
        for line in fh:
            if line.startswith("#"):
                continue
            path, kind, size, _links, fnv, _t, _a, mft, _d = line.rstrip("\n").split("\t")
            wof = side["content"].get(path)
            if kind == "file" and wof and "wof_algorithm" in wof and tool:
                stored = ntfscat_stream(image, int(mft), "WofCompressedData")
                if len(stored) != wof["stored"]:
                    raise SystemExit("WofCompressedData of %s has %d bytes" % (path, len(stored)))
                with tempfile.TemporaryDirectory() as tmp:
                    write_file(os.path.join(tmp, "packed"), stored)
                    subprocess.run([tool, "-d", str(wof["wof_algorithm"]), size,
                                    os.path.join(tmp, "packed"), os.path.join(tmp, "plain")], check=True)
                    with open(os.path.join(tmp, "plain"), "rb") as fh2:
                        if fnv_hex(fh2.read()) != fnv:
                            raise SystemExit("%s does not decompress to its plaintext" % path)
                checked += 1
                continue
            # Hashes worked out by the filler are checked too, unless too
            # large to hash here.
            worked_out = path in side["content"] and int(size) <= (8 << 20)
            if kind != "file" or fnv == "-" or path in side["links"] or (
                    path in side["content"] and not worked_out):
                continue
            if mft in done:
                continue
            done.add(mft)
            data = subprocess.run(["ntfscat", "-i", mft, image], check=True,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE).stdout
            if len(data) != int(size) or fnv_hex(data) != fnv:
                raise SystemExit("ntfscat disagrees on %s" % path)
            checked += 1
    print("   ntfscat agrees on %d files" % checked)


def main():
    cmd = sys.argv[1]
    if cmd == "fill":
        fill(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5] if len(sys.argv) > 5 else None)
    elif cmd == "fill-wsl":
        fill_wsl(sys.argv[2], sys.argv[3], sys.argv[4])
    elif cmd == "verify":
        verify(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5] if len(sys.argv) > 5 else None)
    elif cmd == "manifest":
        manifest(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
