"""Minimal NTFS image access for the test-volume scripts.

Reads the boot sector, MFT records (with update-sequence fix-ups), attributes
and runlists of an image file, and writes records back with the fix-ups
redone. Only what make-volumes.sh and patch-volume.py need; every offset read
from the image is checked, and anything unexpected raises NtfsError.
"""

import struct


class NtfsError(Exception):
    pass


def u16(b, o):
    if o < 0 or o + 2 > len(b):
        raise NtfsError("u16 out of bounds at %d" % o)
    return struct.unpack_from("<H", b, o)[0]


def u32(b, o):
    if o < 0 or o + 4 > len(b):
        raise NtfsError("u32 out of bounds at %d" % o)
    return struct.unpack_from("<I", b, o)[0]


def u64(b, o):
    if o < 0 or o + 8 > len(b):
        raise NtfsError("u64 out of bounds at %d" % o)
    return struct.unpack_from("<Q", b, o)[0]


def decode_size_code(code, cluster_size):
    """Clusters-per-record byte: positive = clusters, negative = 2^-code bytes."""
    if code == 0:
        raise NtfsError("record size code 0")
    if code < 0x80:
        return code * cluster_size
    shift = 256 - code
    if shift > 31:
        raise NtfsError("record size code %#x" % code)
    return 1 << shift


class Boot:
    def __init__(self, b):
        if len(b) < 512 or b[3:11] != b"NTFS    ":
            raise NtfsError("not an NTFS boot sector")
        self.bytes_per_sector = u16(b, 0x0B)
        spc = b[0x0D]
        self.sectors_per_cluster = spc if spc <= 128 else 1 << (256 - spc)
        self.cluster_size = self.bytes_per_sector * self.sectors_per_cluster
        self.total_sectors = u64(b, 0x28)
        self.mft_lcn = u64(b, 0x30)
        self.mftmirr_lcn = u64(b, 0x38)
        self.record_size = decode_size_code(b[0x40], self.cluster_size)
        self.index_block_size = decode_size_code(b[0x44], self.cluster_size)
        self.serial = u64(b, 0x48)


def apply_fixups(buf):
    """Undo the update-sequence protection of a FILE/INDX/RSTR block in place."""
    off, count = u16(buf, 4), u16(buf, 6)
    if count < 2 or off + 2 * count > len(buf) or (count - 1) * 512 > len(buf):
        raise NtfsError("update sequence array")
    usn = buf[off:off + 2]
    for i in range(1, count):
        end = i * 512 - 2
        if buf[end:end + 2] != usn:
            raise NtfsError("update sequence mismatch in sector %d" % (i - 1))
        buf[end:end + 2] = buf[off + 2 * i:off + 2 * i + 2]


def protect(buf, advance=True):
    """Redo the update-sequence protection in place (inverse of apply_fixups)."""
    off, count = u16(buf, 4), u16(buf, 6)
    if count < 2 or off + 2 * count > len(buf) or (count - 1) * 512 > len(buf):
        raise NtfsError("update sequence array")
    usn = u16(buf, off)
    if advance:
        usn = (usn + 1) & 0xFFFF
    if usn == 0:
        usn = 1
    struct.pack_into("<H", buf, off, usn)
    for i in range(1, count):
        end = i * 512 - 2
        buf[off + 2 * i:off + 2 * i + 2] = buf[end:end + 2]
        struct.pack_into("<H", buf, end, usn)


class Attr:
    """One attribute inside a fixed-up record: offsets are record-relative."""

    def __init__(self, rec, off):
        self.rec = rec
        self.off = off
        self.type = u32(rec, off)
        self.length = u32(rec, off + 4)
        if self.length < 16 or off + self.length > len(rec):
            raise NtfsError("attribute length")
        self.non_resident = rec[off + 8] != 0
        nlen = rec[off + 9]
        noff = u16(rec, off + 10)
        self.name = bytes(rec[off + noff:off + noff + 2 * nlen]).decode("utf-16le", "replace")
        self.flags = u16(rec, off + 12)
        self.id = u16(rec, off + 14)

    def value_range(self):
        if self.non_resident:
            raise NtfsError("resident attribute expected")
        vlen = u32(self.rec, self.off + 16)
        voff = u16(self.rec, self.off + 20)
        if voff + vlen > self.length:
            raise NtfsError("value out of attribute")
        return self.off + voff, self.off + voff + vlen

    def value(self):
        a, b = self.value_range()
        return bytes(self.rec[a:b])

    # non-resident header fields (record-relative offsets of the u64 fields)
    def nr_field_offset(self, field):
        return self.off + {"lowest_vcn": 16, "highest_vcn": 24, "allocated": 40,
                           "data": 48, "initialized": 56}[field]

    def nr(self, field):
        return u64(self.rec, self.nr_field_offset(field))

    def runs(self):
        mp = u16(self.rec, self.off + 32)
        return decode_runs(bytes(self.rec[self.off + mp:self.off + self.length]),
                           self.nr("lowest_vcn"))


def decode_runs(b, vcn):
    """Mapping pairs -> [(vcn, lcn or None, length)]."""
    runs, pos, lcn = [], 0, 0
    while True:
        if pos >= len(b):
            raise NtfsError("runlist without end")
        h = b[pos]
        if h == 0:
            return runs
        ln, lo = h & 15, h >> 4
        if ln == 0 or pos + 1 + ln + lo > len(b):
            raise NtfsError("runlist header")
        length = int.from_bytes(b[pos + 1:pos + 1 + ln], "little")
        if lo:
            lcn += int.from_bytes(b[pos + 1 + ln:pos + 1 + ln + lo], "little", signed=True)
            runs.append((vcn, lcn, length))
        else:
            runs.append((vcn, None, length))
        vcn += length
        pos += 1 + ln + lo


def attributes(rec):
    off = u16(rec, 20)
    used = u32(rec, 24)
    while off + 4 <= used:
        if u32(rec, off) == 0xFFFFFFFF:
            return
        a = Attr(rec, off)
        yield a
        off += a.length


def find(rec, type_code, name=""):
    for a in attributes(rec):
        if a.type == type_code and a.name == name:
            return a
    return None


class Image:
    """An image file opened for reading and, optionally, patching."""

    def __init__(self, path, writable=False):
        self.f = open(path, "r+b" if writable else "rb")
        self.boot = Boot(self.read(0, 512))
        self.size = self.f.seek(0, 2)
        rec0 = self.read_raw_record_at(self.boot.mft_lcn * self.boot.cluster_size)
        data = find(rec0, 0x80)
        if data is None or not data.non_resident:
            raise NtfsError("$MFT has no non-resident $DATA")
        self.mft_runs = data.runs()  # first extent only: enough for records 0..15

    def follow_mft_extents(self):
        """Extends mft_runs with the $DATA pieces that $MFT's attribute list
        names in extension records, so that every record can be read."""
        rec0 = self.record(0)
        lst = find(rec0, 0x20)
        if lst is None:
            return
        value = lst.value() if not lst.non_resident else self.read_stream(lst, 0, lst.nr("data"))
        pieces, pos = [], 0
        while pos + 26 <= len(value):
            t, length, vcn, ref, aid = (u32(value, pos), u16(value, pos + 4), u64(value, pos + 8),
                                        u64(value, pos + 16) & 0xFFFFFFFFFFFF, u16(value, pos + 24))
            if length < 26:
                raise NtfsError("attribute list entry length")
            if t == 0x80 and value[pos + 6] == 0 and ref != 0:
                pieces.append((vcn, ref, aid))
            pos += length
        for vcn, ref, aid in sorted(pieces):
            ext = self.record(ref)
            for a in attributes(ext):
                if a.type == 0x80 and a.id == aid:
                    if a.nr("lowest_vcn") != sum(r[2] for r in self.mft_runs):
                        raise NtfsError("gap in $MFT runlist")
                    self.mft_runs += a.runs()
                    break
            else:
                raise NtfsError("missing $MFT data piece in record %d" % ref)

    def read(self, off, n):
        self.f.seek(off)
        b = self.f.read(n)
        if len(b) != n:
            raise NtfsError("short read at %d" % off)
        return b

    def write(self, off, b):
        self.f.seek(off)
        self.f.write(b)

    def read_raw_record_at(self, dev_off):
        rec = bytearray(self.read(dev_off, self.boot.record_size))
        if rec[0:4] != b"FILE":
            raise NtfsError("record signature at %d" % dev_off)
        apply_fixups(rec)
        return rec

    def stream_offset(self, runs, pos):
        cs = self.boot.cluster_size
        for vcn, lcn, length in runs:
            if vcn * cs <= pos < (vcn + length) * cs:
                if lcn is None:
                    raise NtfsError("sparse position")
                return lcn * cs + pos - vcn * cs
        raise NtfsError("position %d outside runlist" % pos)

    def record_offset(self, n):
        """Device offset of record n in $MFT (the record must not span runs)."""
        rs = self.boot.record_size
        start = self.stream_offset(self.mft_runs, n * rs)
        if self.stream_offset(self.mft_runs, n * rs + rs - 1) != start + rs - 1:
            raise NtfsError("record %d spans runs" % n)
        return start

    def mirror_offset(self, n):
        return self.boot.mftmirr_lcn * self.boot.cluster_size + n * self.boot.record_size

    def record(self, n):
        return self.read_raw_record_at(self.record_offset(n))

    def write_record(self, n, rec, mirror):
        """Protect a fixed-up record image and write it to $MFT (and $MFTMirr).
        The update sequence number is kept, so only the changed bytes differ."""
        img = bytearray(rec)
        protect(img, advance=False)
        self.write(self.record_offset(n), img)
        if mirror:
            self.write(self.mirror_offset(n), img)

    def read_stream(self, attr, pos, n):
        out = bytearray()
        cs = self.boot.cluster_size
        runs = attr.runs()
        while n > 0:
            for vcn, lcn, length in runs:
                end = (vcn + length) * cs
                if vcn * cs <= pos < end:
                    take = min(n, end - pos)
                    if lcn is None:
                        out += bytes(take)
                    else:
                        out += self.read(lcn * cs + pos - vcn * cs, take)
                    pos += take
                    n -= take
                    break
            else:
                raise NtfsError("read past runlist")
        return bytes(out)

    def write_stream(self, attr, pos, data):
        cs = self.boot.cluster_size
        runs = attr.runs()
        data = memoryview(data)
        while len(data):
            for vcn, lcn, length in runs:
                end = (vcn + length) * cs
                if vcn * cs <= pos < end:
                    if lcn is None:
                        raise NtfsError("write into sparse run")
                    take = min(len(data), end - pos)
                    self.write(lcn * cs + pos - vcn * cs, data[:take])
                    pos += take
                    data = data[take:]
                    break
            else:
                raise NtfsError("write past runlist")

    def close(self):
        self.f.close()
