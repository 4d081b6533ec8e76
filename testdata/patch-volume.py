#!/usr/bin/env python3
"""Patches an unmounted NTFS image into the states the write-safety check sees.

  patch-volume.py IMAGE OP [OP ...]
  patch-volume.py diff BASE PATCHED NAME    patch lines (name, offset, hex)
  patch-volume.py expect IMAGE              the write-safety check's answers

Operations, applied in order:
  serial=HEX        volume serial number in the boot sector and its backup
  version=M.N       $Volume's $VOLUME_INFORMATION major and minor version
  flags=HEX         set these $VOLUME_INFORMATION flag bits (OR)
  clear-flags=HEX   clear these flag bits
  mft-uninit        $MFT's $DATA initialized size one record below its data size
  wipe-free         zero every cluster that $Bitmap marks free (stale data
                    of deleted files would only cost compressed size)
  hiber=TEXT        the first bytes of the root's hiberfil.sys (non-resident)
  log=STATE         the two $LogFile restart pages: clean (client list in use,
                    clean flag set), noclient (no client in use, flag clear),
                    inuse (client in use, flag clear), zero (both pages zero),
                    empty (both pages 0xFF), chkd ("CHKD" pages),
                    newer-inuse (page 0 clean, page 1 in use with a larger LSN),
                    newer-clean (page 0 in use, page 1 clean with a larger LSN)

Faults for the consistency check and the repair:
  cluster-bit=N:V   bit N of $Bitmap set to V (0 or 1)
  record-bit=N:V    bit N of $MFT's record bitmap set to V
  break-fixup=N     the first sector end of record N no longer matches its
                    update sequence number
  rename=N          the third name unit of record N's first $FILE_NAME
                    becomes "x" (its parent's index keeps the old name)
  mirror-byte=N     byte N of $MFTMirr's first cluster flipped (bit 0)

Records 0 and 3 are changed in $MFT and in $MFTMirr alike, with the update
sequence fix-ups undone before and redone after the change.
"""

import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ntfsimage  # noqa: E402
from ntfsimage import NtfsError, find  # noqa: E402

VOLUME_RECORD = 3
LOGFILE_RECORD = 2
RESTART_PAGE = 4096
RESTART_AREA = 0x30


def patch_serial(img, serial):
    total = img.boot.total_sectors * img.boot.bytes_per_sector
    # mkntfs keeps the backup boot sector in the last sector of the device
    for off in (0, total, total - img.boot.bytes_per_sector):
        if off + 512 <= img.size:
            b = img.read(off, 512)
            if b[3:11] == b"NTFS    ":
                img.write(off + 0x48, struct.pack("<Q", serial))


def patch_volume_information(img, fn):
    rec = img.record(VOLUME_RECORD)
    attr = find(rec, 0x70)
    if attr is None:
        raise NtfsError("$Volume has no $VOLUME_INFORMATION")
    a, b = attr.value_range()
    if b - a < 12:
        raise NtfsError("$VOLUME_INFORMATION too short")
    fn(rec, a)
    img.write_record(VOLUME_RECORD, rec, mirror=True)


def set_version(img, major, minor):
    def fn(rec, v):
        rec[v + 8] = major
        rec[v + 9] = minor
    patch_volume_information(img, fn)


def change_flags(img, set_bits, clear_bits):
    def fn(rec, v):
        flags = struct.unpack_from("<H", rec, v + 10)[0]
        struct.pack_into("<H", rec, v + 10, (flags | set_bits) & ~clear_bits & 0xFFFF)
    patch_volume_information(img, fn)


def mft_uninit(img):
    rec = img.record(0)
    data = find(rec, 0x80)
    size = data.nr("data")
    struct.pack_into("<Q", rec, data.nr_field_offset("initialized"), size - img.boot.record_size)
    img.write_record(0, rec, mirror=True)


def restart_page(lsn, in_use, clean_flag, file_size, signature=b"RSTR"):
    p = bytearray(RESTART_PAGE)
    p[0:4] = signature
    struct.pack_into("<HHQIIHhh", p, 4, 0x1E, RESTART_PAGE // 512 + 1, 0,
                     RESTART_PAGE, RESTART_PAGE, RESTART_AREA, 1, 1)
    ra = RESTART_AREA
    struct.pack_into("<QHHHHIHHQIHHI", p, ra,
                     lsn,                       # current LSN
                     1,                         # log clients
                     0xFFFF,                    # client free list
                     0 if in_use else 0xFFFF,   # client in-use list
                     0x0002 if clean_flag else 0,
                     67 - file_size.bit_length(),  # sequence number bits
                     0xD0,                      # restart area length
                     0x30,                      # client array offset
                     file_size,
                     0,                         # last LSN data length
                     0x30,                      # log record header length
                     0x40,                      # log page data offset
                     1)                         # restart log open count
    client = ra + 0x30
    name = "NTFS".encode("utf-16le")
    struct.pack_into("<QQHHH", p, client, lsn, lsn, 0xFFFF, 0xFFFF, 1)
    struct.pack_into("<I", p, client + 28, len(name))
    p[client + 32:client + 32 + len(name)] = name
    ntfsimage.protect(p)
    return bytes(p)


def set_log(img, state):
    rec = img.record(LOGFILE_RECORD)
    data = find(rec, 0x80)
    if data is None or not data.non_resident:
        raise NtfsError("$LogFile has no non-resident $DATA")
    size = data.nr("data")
    lsn = 0x1000
    pages = {
        "clean": (restart_page(lsn, True, True, size), restart_page(lsn, True, True, size)),
        "noclient": (restart_page(lsn, False, False, size), restart_page(lsn, False, False, size)),
        "inuse": (restart_page(lsn, True, False, size), restart_page(lsn, True, False, size)),
        "zero": (bytes(RESTART_PAGE), bytes(RESTART_PAGE)),
        "empty": (b"\xff" * RESTART_PAGE, b"\xff" * RESTART_PAGE),
        "chkd": (restart_page(lsn, True, True, size, b"CHKD"), restart_page(lsn, True, True, size, b"CHKD")),
        "newer-inuse": (restart_page(lsn, True, True, size), restart_page(lsn + 0x100, True, False, size)),
        "newer-clean": (restart_page(lsn, True, False, size), restart_page(lsn + 0x100, True, True, size)),
    }[state]
    img.write_stream(data, 0, pages[0] + pages[1])


def wipe_free(img):
    rec = img.record(6)
    data = find(rec, 0x80)
    cs = img.boot.cluster_size
    clusters = img.boot.total_sectors // img.boot.sectors_per_cluster
    bitmap = img.read_stream(data, 0, (clusters + 7) // 8)
    run_start = None
    for c in range(clusters + 1):
        free = c < clusters and not (bitmap[c >> 3] >> (c & 7)) & 1
        if free and run_start is None:
            run_start = c
        elif not free and run_start is not None:
            img.write(run_start * cs, bytes((c - run_start) * cs))
            run_start = None


def set_bit(img, record, type_code, bit, value):
    attr = find(img.record(record), type_code)
    if attr is None or not attr.non_resident:
        raise NtfsError("record %d has no non-resident bitmap" % record)
    byte = bytearray(img.read_stream(attr, bit // 8, 1))
    byte[0] = byte[0] | (1 << bit % 8) if value else byte[0] & ~(1 << bit % 8)
    img.write_stream(attr, bit // 8, bytes(byte))


def break_fixup(img, n):
    at = img.record_offset(n) + 510
    stamp = img.read(at, 2)
    img.write(at, bytes(b ^ 0xFF for b in stamp))


def rename(img, n):
    rec = img.record(n)
    attr = find(rec, 0x30)
    if attr is None or attr.non_resident:
        raise NtfsError("record %d has no resident $FILE_NAME" % n)
    a, _ = attr.value_range()
    struct.pack_into("<H", rec, a + 66 + 4, ord("x"))
    img.write_record(n, rec, mirror=n < 4)


def flip_mirror_byte(img, n):
    at = img.boot.mftmirr_lcn * img.boot.cluster_size + n
    img.write(at, bytes([img.read(at, 1)[0] ^ 1]))


def find_root_file(img, name):
    """Record number of a file in the root directory, by a scan of $MFT."""
    mft = find(img.record(0), 0x80)
    count = mft.nr("data") // img.boot.record_size
    for n in range(16, count):
        try:
            rec = img.record(n)
        except NtfsError:
            continue
        if not ntfsimage.u16(rec, 22) & 1:
            continue
        for a in ntfsimage.attributes(rec):
            if a.type == 0x30 and not a.non_resident:
                v = a.value()
                parent = ntfsimage.u64(v, 0) & 0xFFFFFFFFFFFF
                fname = v[66:66 + 2 * v[64]].decode("utf-16le", "replace")
                if parent == 5 and fname == name:
                    return n, rec
    raise NtfsError("no %s in the root" % name)


def set_hiber(img, text):
    n, rec = find_root_file(img, "hiberfil.sys")
    data = find(rec, 0x80)
    if data is None or not data.non_resident:
        raise NtfsError("hiberfil.sys must be non-resident")
    img.write_stream(data, 0, text.encode("ascii"))


def diff(base, patched, name):
    """Print the bytes in which two images differ as (name, offset, hex) lines;
    differences closer than 16 bytes are merged into one line."""
    with open(base, "rb") as fa, open(patched, "rb") as fb:
        a, b = fa.read(), fb.read()
    if len(a) != len(b):
        raise NtfsError("images differ in size")
    pieces = []
    for block in range(0, len(a), 4096):
        if a[block:block + 4096] == b[block:block + 4096]:
            continue
        for i in range(block, min(block + 4096, len(a))):
            if a[i] != b[i]:
                if pieces and i - pieces[-1][1] < 16:
                    pieces[-1][1] = i + 1
                else:
                    pieces.append([i, i + 1])
    for start, end in pieces:
        print("%s\t%d\t%s" % (name, start, b[start:end].hex()))


def restart_page_state(page):
    """(current LSN, clean) of one restart page, or None when it is not valid."""
    page = bytearray(page)
    if page[0:4] != b"RSTR" or ntfsimage.u32(page, 16) != RESTART_PAGE:
        return None
    try:
        ntfsimage.apply_fixups(page)
    except NtfsError:
        return None
    ra = ntfsimage.u16(page, 24)
    if ra + 16 > len(page):
        return None
    lsn = ntfsimage.u64(page, ra)
    clean = ntfsimage.u16(page, ra + 12) == 0xFFFF or bool(ntfsimage.u16(page, ra + 14) & 2)
    return lsn, clean


def expect(path):
    """The first refusal of the write-safety check, for ours false and true."""
    img = ntfsimage.Image(path)
    vi = find(img.record(VOLUME_RECORD), 0x70).value()
    major, minor, flags = vi[8], vi[9], ntfsimage.u16(vi, 10)
    mft = find(img.record(0), 0x80)
    initialized = mft.nr("initialized") == mft.nr("data")
    log = find(img.record(LOGFILE_RECORD), 0x80)
    pages = img.read_stream(log, 0, 2 * RESTART_PAGE)
    if pages == b"\xff" * len(pages):
        log_state = "empty"
    else:
        p0 = restart_page_state(pages[:RESTART_PAGE])
        p1 = restart_page_state(pages[RESTART_PAGE:])
        if p0 and (not p1 or p1[0] <= p0[0]):
            log_state = "clean" if p0[1] else "inuse"
        elif p1:
            log_state = "clean" if p1[1] else "inuse"
        else:
            log_state = "unreadable"
    try:
        n, rec = find_root_file(img, "hiberfil.sys")
        head = img.read_stream(find(rec, 0x80), 0, 4)
        hibernated = head.lower() == b"hibr"
    except NtfsError:
        hibernated = False

    def check(ours):
        dirty = bool(flags & 1)
        if (major, minor) != (3, 1):
            return "unsupported NTFS version"
        if dirty and not ours:
            return "volume is marked dirty"
        if flags & 0x4036:
            return "volume has pending maintenance"
        if not initialized:
            return "$MFT is not fully initialized"
        if log_state == "unreadable":
            return "log file is unreadable"
        if log_state == "inuse":
            return "log file is in use"
        if log_state == "clean" and dirty:
            return "volume was marked dirty by another system"
        if hibernated:
            return "Windows is hibernated"
        return "-"
    print("%s\t%s" % (check(False), check(True)))


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    if sys.argv[1] == "diff":
        diff(sys.argv[2], sys.argv[3], sys.argv[4])
        return
    if sys.argv[1] == "expect":
        expect(sys.argv[2])
        return
    img = ntfsimage.Image(sys.argv[1], writable=True)
    for op in sys.argv[2:]:
        key, _, val = op.partition("=")
        if key == "serial":
            patch_serial(img, int(val, 16))
        elif key == "version":
            major, minor = val.split(".")
            set_version(img, int(major), int(minor))
        elif key == "flags":
            change_flags(img, int(val, 16), 0)
        elif key == "clear-flags":
            change_flags(img, 0, int(val, 16))
        elif key == "mft-uninit":
            mft_uninit(img)
        elif key == "wipe-free":
            wipe_free(img)
        elif key == "hiber":
            set_hiber(img, val)
        elif key == "log":
            set_log(img, val)
        elif key in ("cluster-bit", "record-bit"):
            bit, _, value = val.partition(":")
            record, type_code = (6, 0x80) if key == "cluster-bit" else (0, 0xB0)
            set_bit(img, record, type_code, int(bit), int(value))
        elif key == "break-fixup":
            break_fixup(img, int(val))
        elif key == "rename":
            rename(img, int(val))
        elif key == "mirror-byte":
            flip_mirror_byte(img, int(val))
        else:
            raise SystemExit("unknown operation " + op)
    img.close()


if __name__ == "__main__":
    main()
