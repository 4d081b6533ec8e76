#!/usr/bin/env python3
"""Reads a finished volume with the other NTFS readers and compares what they
see with its manifest (format: README.md).

  check-peers.py IMAGE MANIFEST PATH ...

Each PATH (as in the manifest) names a record to examine closely.

- ntfs-3g's checker: `ntfsfix -n` succeeds.
- libfsntfs: `fsntfsinfo -H` lists exactly the manifest's paths and named
  streams (metafiles aside; characters outside the BMP compared as one);
  `fsntfsinfo -E RECORD` reads each record named.
- sleuthkit: `fls -r -p` finds every manifest path; `icat` reads every
  non-empty file's data and named stream to the manifest's size and hash
  (streams that fls does not list, or whose address another shares, are
  counted and named); `istat RECORD` shows the same attribute-list entries
  (type, record, VCN) as the image holds.
- ntfs-3g: `ntfsinfo -i RECORD` dumps each record without complaint, but
  for "Corrupt attribute 0xa0" on a directory whose $INDEX_ALLOCATION lies in
  several records (ntfsinfo follows only the first), where every block that
  `ntfscat` reads must then be a sound INDX block of its VCN.
"""

import importlib.machinery
import os
import re
import subprocess
import sys
import types

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)


def load(name, file):
    # The scripts' names hold hyphens, so they cannot be imported by name.
    loader = importlib.machinery.SourceFileLoader(name, os.path.join(here, file))
    module = types.ModuleType(name)
    module.__file__ = loader.path
    loader.exec_module(module)
    return module


layout = load("record_layout", "record-layout.py")
fill = load("fill_volume", "fill-volume.py")


def run(*args):
    out = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return out.returncode, out.stdout, out.stderr.decode("utf-8", "replace")


def fail(text):
    raise SystemExit("check-peers: " + text)


def read_manifest(path):
    rows = []
    with open(path, encoding="utf-8") as fh:
        for line in fh:
            if not line.startswith("#"):
                f = line.rstrip("\n").split("\t")
                rows.append({"path": f[0], "kind": f[1], "size": int(f[2]), "fnv": f[4], "mft": int(f[7])})
    return rows


def check_ntfsfix(image):
    rc, out, err = run("ntfsfix", "-n", image)
    if rc != 0:
        fail("ntfsfix -n: %s%s" % (out.decode(), err))
    print("   ntfsfix -n: clean", flush=True)


def outside_bmp(name):
    """libfsntfs 20200921 shows a surrogate pair as another character
    outside the BMP (U+1F600 as U+1F201), so those are compared as U+FFFD."""
    return "".join("\ufffd" if ord(c) > 0xFFFF else c for c in name)


def check_fsntfsinfo(image, rows, records):
    rc, out, err = run("fsntfsinfo", "-H", image)
    if rc != 0:
        fail("fsntfsinfo -H: " + err)
    listed = set()
    for line in out.decode("utf-8", "replace").splitlines():
        if line.startswith("\\") and not line.startswith("\\$"):
            listed.add(outside_bmp(line[1:].replace("\\", "/")))
    expected = {outside_bmp(r["path"]) for r in rows if r["path"] != "."}
    if listed != expected:
        fail("fsntfsinfo -H: %d paths only it lists (%s), %d only the manifest (%s)"
             % (len(listed - expected), sorted(listed - expected)[:3],
                len(expected - listed), sorted(expected - listed)[:3]))
    for n in records:
        rc, out, err = run("fsntfsinfo", "-E", str(n), image)
        if rc != 0 or "rror" in err:
            fail("fsntfsinfo -E %d: %s" % (n, err))
    print("   fsntfsinfo: the same %d paths; records %s read" % (len(listed), records), flush=True)


def check_sleuthkit(image, rows, records):
    rc, out, err = run("fls", "-r", "-p", image)
    if rc != 0:
        fail("fls: " + err)
    address = {}
    for line in out.decode("utf-8", "replace").splitlines():
        m = re.match(r"^\S+ (?:\* )?(\d+-\d+-\d+)(?:\(realloc\))?:\t(.*)$", line)
        if m:
            address[m.group(2)] = m.group(1)
    # sleuthkit names an attribute by record, type and id; ids are unique
    # only within one record, so streams in different extension records can
    # share an address, and icat then reads one of them for all
    sharing = {}
    for path, a in address.items():
        sharing.setdefault(a, []).append(path)
    unlisted, ambiguous, checked, seen = [], [], 0, set()
    for r in rows:
        if r["path"] == ".":
            continue
        if r["path"] not in address:
            if r["kind"] != "stream":
                fail("fls does not list " + r["path"])
            unlisted.append(r["path"])
            continue
        if r["kind"] == "stream" and len(sharing[address[r["path"]]]) > 1:
            ambiguous.append(r["path"])
            continue
        if r["kind"] not in ("file", "stream") or r["fnv"] == "-" or r["size"] == 0:
            continue
        key = (r["mft"], r["path"].split(":", 1)[1] if r["kind"] == "stream" else "")
        if key in seen:
            continue
        seen.add(key)
        rc, data, err = run("icat", image, address[r["path"]])
        if rc != 0:
            fail("icat %s (%s): %s" % (address[r["path"]], r["path"], err))
        if len(data) != r["size"] or fill.fnv_hex(data) != r["fnv"]:
            fail("icat reads %s as %d bytes, hash %s" % (r["path"], len(data), fill.fnv_hex(data)))
        checked += 1
    for n in records:
        rc, out, err = run("istat", image, str(n))
        if rc != 0:
            fail("istat %d: %s" % (n, err))
        text = out.decode("utf-8", "replace")
        section = text.split("$ATTRIBUTE_LIST Attribute Values:", 1)[1].split("\n\n", 1)[0]
        shown = sorted((int(t), int(e), int(v)) for t, e, v in
                       re.findall(r"Type: (\d+)-\d+\s+MFT Entry: (\d+)\s+VCN: (\d+)", section))
        mft = layout.Mft(image)
        entries = layout.list_entries(mft.value(layout.ntfsimage.find(mft.record(n), 0x20)))
        held = sorted((t, where, vcn) for t, _name, vcn, where, _id in entries)
        if shown != held:
            fail("istat %d shows another attribute list" % n)
    print("   sleuthkit: icat agrees on %d files and streams; istat shows the attribute lists of %s"
          % (checked, records))
    if unlisted:
        print("   sleuthkit: fls does not list %d named streams, e.g. %s" % (len(unlisted), unlisted[0]))
    if ambiguous:
        print("   sleuthkit: %d named streams share their address (type-id) with another, e.g. %s"
              % (len(ambiguous), ambiguous[0]))


def index_blocks_sound(image, n):
    """Every block of the directory's $INDEX_ALLOCATION, as ntfscat reads it,
    is an INDX block with sound fix-ups and its own VCN."""
    rc, data, err = run("ntfscat", "-a", "0xa0", "-n", "$I30", "-i", str(n), image)
    if rc != 0 or not data:
        return False
    size = layout.ntfsimage.Image(image).boot.index_block_size
    cluster = layout.ntfsimage.Image(image).boot.cluster_size
    unit = cluster if cluster <= size else 512
    for at in range(0, len(data), size):
        block = bytearray(data[at:at + size])
        if block[:4] != b"INDX":
            return False
        layout.ntfsimage.apply_fixups(block)
        if layout.ntfsimage.u64(block, 16) != at // unit:
            return False
    return True


def check_ntfsinfo(image, records):
    mft = layout.Mft(image)
    for n in records:
        rc, out, err = run("ntfsinfo", "-i", str(n), image)
        text = out.decode("utf-8", "replace") + err
        if rc == 0 and "orrupt" not in text and "rror" not in text:
            continue
        # ntfsinfo's index dump reads only the first piece of an
        # $INDEX_ALLOCATION that the attribute list splits over records
        entries, _ = layout.placements(mft, n)
        pieces = {where for t, _name, where in entries if t == 0xA0}
        if len(pieces) > 1 and "Corrupt attribute 0xa0" in err and index_blocks_sound(image, n):
            print("   ntfsinfo -i %d: \"Corrupt attribute 0xa0\" (its index allocation lies in %d records;"
                  " ntfscat reads every block sound)" % (n, len(pieces)))
            continue
        fail("ntfsinfo -i %d: %s" % (n, err))
    print("   ntfsinfo: records %s dumped" % records)


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    image, manifest = sys.argv[1], sys.argv[2]
    rows = read_manifest(manifest)
    by_path = {r["path"]: r["mft"] for r in rows}
    records = [by_path[p] for p in sys.argv[3:]]
    check_ntfsfix(image)
    check_fsntfsinfo(image, rows, records)
    check_sleuthkit(image, rows, records)
    check_ntfsinfo(image, records)


if __name__ == "__main__":
    main()
