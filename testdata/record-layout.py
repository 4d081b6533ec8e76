#!/usr/bin/env python3
"""Shows where the attributes of files lie: in the base record or in which
extension record, as the attribute list names them.

  record-layout.py IMAGE [RECORD ...]     one block per record (all in use base
                                          records with an attribute list when
                                          none are given)
  record-layout.py expect IMAGE MANIFEST RULE ...
                                          fails unless every rule holds

A rule is "PATH TYPE WHERE MIN": the file at PATH (a manifest path) has at
least MIN attribute-list entries of TYPE ("$DATA", "$DATA:named",
"$DATA:unnamed", ...) that lie in WHERE: "base", "ext" (extension records)
or "records" (counts the distinct extension records instead). The rule
"PATH $ATTRIBUTE_LIST non-resident 1" asks for a non-resident list.

$MFT's runs are followed through its own attribute list, so records beyond
its first extent are found too. For each base record it prints the
attribute list (resident or not, its size) and one line per list entry:
type, name, starting VCN, the record that holds it and, for that attribute,
resident/non-resident with the value or data size and the run count.
"""

import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ntfsimage  # noqa: E402
from ntfsimage import NtfsError, u16, u32, u64  # noqa: E402

TYPE_NAMES = {
    0x10: "$STANDARD_INFORMATION", 0x20: "$ATTRIBUTE_LIST", 0x30: "$FILE_NAME",
    0x40: "$OBJECT_ID", 0x50: "$SECURITY_DESCRIPTOR", 0x60: "$VOLUME_NAME",
    0x70: "$VOLUME_INFORMATION", 0x80: "$DATA", 0x90: "$INDEX_ROOT",
    0xA0: "$INDEX_ALLOCATION", 0xB0: "$BITMAP", 0xC0: "$REPARSE_POINT",
    0xD0: "$EA_INFORMATION", 0xE0: "$EA", 0x100: "$LOGGED_UTILITY_STREAM",
}


class Mft:
    def __init__(self, image_path):
        self.img = ntfsimage.Image(image_path)
        self.img.follow_mft_extents()
        self.rs = self.img.boot.record_size
        cs = self.img.boot.cluster_size
        self.size = sum(length for _, _, length in self.img.mft_runs) * cs

    def count(self):
        return self.size // self.rs

    def record(self, n):
        """Record n with the fix-ups undone (it may span runs)."""
        cs = self.img.boot.cluster_size
        out = bytearray()
        pos, end = n * self.rs, (n + 1) * self.rs
        for vcn, lcn, length in self.img.mft_runs:
            a, b = max(pos, vcn * cs), min(end, (vcn + length) * cs)
            if a < b:
                if lcn is None:
                    raise NtfsError("sparse $MFT")
                out += self.img.read(lcn * cs + a - vcn * cs, b - a)
        if len(out) != self.rs:
            raise NtfsError("record %d outside $MFT" % n)
        if out[0:4] != b"FILE":
            raise NtfsError("record %d has no FILE signature" % n)
        ntfsimage.apply_fixups(out)
        return out

    def in_use(self, rec):
        return u16(rec, 22) & 1 != 0

    def base_of(self, rec):
        return u64(rec, 32) & 0xFFFFFFFFFFFF

    def value(self, attr):
        if not attr.non_resident:
            return attr.value()
        return self.img.read_stream(attr, 0, attr.nr("data"))


def list_entries(value):
    """Attribute list value -> [(type, name, start_vcn, record, id)]."""
    out, pos = [], 0
    while pos + 26 <= len(value):
        t, length, nlen, noff, vcn, ref, aid = struct.unpack_from("<IHBBQQH", value, pos)
        if length < 26 or pos + length > len(value):
            raise NtfsError("attribute list entry length")
        name = value[pos + noff:pos + noff + 2 * nlen].decode("utf-16le", "replace")
        out.append((t, name, vcn, ref & 0xFFFFFFFFFFFF, aid))
        pos += length
    return out


def describe_attr(a):
    if a.non_resident:
        runs = a.runs()
        return "non-resident vcn %d-%d size %d, %d runs" % (
            a.nr("lowest_vcn"), a.nr("highest_vcn"), a.nr("data") if a.nr("lowest_vcn") == 0 else -1,
            len(runs))
    return "resident %d bytes" % (u32(a.rec, a.off + 16))


def show(mft, n, out):
    rec = mft.record(n)
    lst = ntfsimage.find(rec, 0x20)
    out.write("record %d:\n" % n)
    if lst is None:
        for a in ntfsimage.attributes(rec):
            out.write("  %-22s %-20s in base: %s\n" % (TYPE_NAMES.get(a.type, hex(a.type)), a.name or "-",
                                                        describe_attr(a)))
        return
    value = mft.value(lst)
    entries = list_entries(value)
    out.write("  $ATTRIBUTE_LIST %s, %d bytes, %d entries\n"
              % ("non-resident" if lst.non_resident else "resident", len(value), len(entries)))
    cache = {}
    lines = []
    for t, name, vcn, where, aid in entries:
        if where not in cache:
            cache[where] = mft.record(where)
        r = cache[where]
        found = None
        for a in ntfsimage.attributes(r):
            if a.type == t and a.id == aid:
                found = a
        place = "base" if where == n else "ext %d" % where
        if found is None:
            what = "MISSING"
        else:
            what = ("non-resident, %d runs" % len(found.runs())) if found.non_resident else "resident"
            if where != n and mft.base_of(r) != n:
                place += " (base ref %d!)" % mft.base_of(r)
        lines.append((TYPE_NAMES.get(t, hex(t)), name, vcn, place, what))
    # consecutive entries of one type in one record, all resident or all
    # not, are shown as one line with their count and first and last name
    i = 0
    while i < len(lines):
        j = i
        while (j + 1 < len(lines) and lines[j + 1][0] == lines[i][0] and lines[j + 1][3] == lines[i][3]
               and lines[j + 1][4].split(",")[0] == lines[i][4].split(",")[0] and (lines[j + 1][1] != "") == (lines[i][1] != "")):
            j += 1
        kind, name, vcn, place, what = lines[i]
        names = name or "-"
        if j > i and name:
            names = "%s .. %s" % (name, lines[j][1])
        vcns = "vcn %d" % vcn if vcn or (j == i and kind == "$DATA") else ""
        if kind in ("$DATA", "$INDEX_ALLOCATION") and j > i and (vcn or lines[j][2]):
            vcns = "vcn %d .. %d" % (vcn, lines[j][2])
        out.write("  %3d x %-22s %-36s %-16s %-10s %s\n" % (j - i + 1, kind, names, vcns, place, what))
        i = j + 1


def placements(mft, n):
    """[(type, name, record)] of the attribute list of base record n, and
    whether the list is non-resident; ([], None) without a list."""
    rec = mft.record(n)
    lst = ntfsimage.find(rec, 0x20)
    if lst is None:
        return [], None
    return [(t, name, where) for t, name, _vcn, where, _id in list_entries(mft.value(lst))], lst.non_resident


def expect(image, manifest, rules):
    mft = Mft(image)
    records = {}
    with open(manifest, encoding="utf-8") as fh:
        for line in fh:
            if not line.startswith("#"):
                fields = line.rstrip("\n").split("\t")
                records[fields[0]] = int(fields[7])
    by_name = {v: k for k, v in TYPE_NAMES.items()}
    failed = 0
    for rule in rules:
        path, kind, where, least = rule.rsplit(" ", 3)
        n = records[path]
        entries, non_resident = placements(mft, n)
        if kind == "$ATTRIBUTE_LIST":
            got = 1 if non_resident else 0
        else:
            type_name, _, naming = kind.partition(":")
            chosen = [(name, r) for t, name, r in entries if t == by_name[type_name]
                      and (naming == "" or (naming == "named") == (name != ""))]
            if where == "base":
                got = sum(1 for _, r in chosen if r == n)
            elif where == "ext":
                got = sum(1 for _, r in chosen if r != n)
            else:
                got = len({r for _, r in chosen if r != n})
        ok = got >= int(least)
        failed += not ok
        print("  %s %s (record %d): %s %s: %d, at least %s" % ("ok  " if ok else "FAIL", path[:60], n, kind,
                                                            where, got, least))
    if failed:
        raise SystemExit("%d layout rules do not hold" % failed)


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    if sys.argv[1] == "expect":
        expect(sys.argv[2], sys.argv[3], sys.argv[4:])
        return
    mft = Mft(sys.argv[1])
    numbers = [int(x) for x in sys.argv[2:]]
    if not numbers:
        for n in range(mft.count()):
            try:
                rec = mft.record(n)
            except NtfsError:
                continue
            if mft.in_use(rec) and mft.base_of(rec) == 0 and ntfsimage.find(rec, 0x20) is not None:
                numbers.append(n)
    for n in numbers:
        show(mft, n, sys.stdout)


if __name__ == "__main__":
    main()
