// Other readers against what a test expects of a changed fixture image:
// ntfs-3g reads every file and stream equal to the expected tree, libfsntfs
// lists the same paths, sleuthkit finds them and reads what changed, ntfsfix
// finds nothing (as check-peers.py does for the fixtures when they are made).
// The expected tree is the fixture's manifest, changed by the test as it
// changes the volume.
//
//   ntfs_test::ExpectedTree want(ntfs_test::load_manifest("extension-records"));
//   want.rename("a/b", "a/c"); want.set_contents("a/c", bytes); ...
//   EXPECT_EQ(ntfs_test::peers_differ(image_path, want, want.changed(), lists), "");
//
// Paths are the manifest's ("a/b", "a/b:stream"; the root is "."). Compared:
// path, kind, size, link count and hash; not attributes, records or DOS
// names, which the engine chooses.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <compare>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fixture.h"
#include "ntfs_tools.h"
#include "volume/read/file_view.h"

namespace ntfs_test {

// The engine's journal file in the root: its contents change with every
// session, so no test expects them.
inline constexpr std::string_view kJournalPath = ".varnontfs-journal";

class ExpectedTree {
 public:
  explicit ExpectedTree(const Manifest& m) {
    for (const auto& r : m.rows) rows_[r.path] = r;
    base_ = rows_;
  }

  // Files and streams that are new or hold other contents than at the start.
  std::set<std::string> changed() const {
    std::set<std::string> out;
    for (const auto& [p, r] : rows_) {
      auto it = base_.find(p);
      if (it == base_.end() || it->second.size != r.size || it->second.fnv1a64 != r.fnv1a64) out.insert(p);
    }
    return out;
  }

  const std::map<std::string, ManifestRow>& rows() const { return rows_; }
  const ManifestRow* find(std::string_view path) const {
    auto it = rows_.find(std::string(path));
    return it == rows_.end() ? nullptr : &it->second;
  }

  // A new file (one name) or directory.
  void add_file(const std::string& path, std::span<const uint8_t> bytes = {}) {
    rows_[path] = ManifestRow{path, "file", bytes.size(), 1, fnv1a64(bytes), "-", "-", 0, "-"};
  }
  void add_directory(const std::string& path) {
    rows_[path] = ManifestRow{path, "dir", 0, 1, "-", "-", "-", 0, "-"};
  }

  // The contents of the file that `path` names, under every name it has.
  void set_contents(const std::string& path, std::span<const uint8_t> bytes) {
    for (auto* row : names_of(path)) row->size = bytes.size(), row->fnv1a64 = fnv1a64(bytes);
  }
  // A stream of the item under every name it has.
  void set_stream(const std::string& path, const std::string& name, std::span<const uint8_t> bytes) {
    for (auto* row : names_of(path)) {
      const std::string p = row->path + ":" + name;
      rows_[p] = ManifestRow{p, "stream", bytes.size(), 0, fnv1a64(bytes), "-", "-", row->mft, "-"};
    }
  }
  void remove_stream(const std::string& path, const std::string& name) {
    for (auto* row : names_of(path)) rows_.erase(row->path + ":" + name);
  }

  // One name goes: a directory with everything below it, a file with its
  // streams under that name (its other names count one link less).
  void remove(const std::string& path) {
    for (auto* other : names_of(path)) other->links = other->links > 0 ? other->links - 1 : 0;
    for (auto it = rows_.begin(); it != rows_.end();)
      it = below_or_at(it->first, path) ? rows_.erase(it) : std::next(it);
  }

  // A name moves, with everything below it and its streams.
  void rename(const std::string& from, const std::string& to) {
    std::vector<ManifestRow> moved;
    for (auto it = rows_.begin(); it != rows_.end();) {
      if (!below_or_at(it->first, from)) {
        ++it;
        continue;
      }
      ManifestRow r = it->second;
      r.path = to + r.path.substr(from.size());
      moved.push_back(std::move(r));
      it = rows_.erase(it);
    }
    for (auto& r : moved) rows_[r.path] = std::move(r);
  }

 private:
  // `p` is `path`, lies below it, or is one of its streams.
  static bool below_or_at(std::string_view p, std::string_view path) {
    if (!p.starts_with(path)) return false;
    return p.size() == path.size() || p[path.size()] == '/' || p[path.size()] == ':';
  }
  // The rows of every name of the file `path` names (the same record), or
  // of `path` alone for a new item.
  std::vector<ManifestRow*> names_of(const std::string& path) {
    ManifestRow& row = rows_.at(path);
    std::vector<ManifestRow*> out;
    if (row.mft == 0 || row.kind == "dir") return {&row};
    for (auto& [p, r] : rows_)
      if (r.mft == row.mft && r.kind == row.kind) out.push_back(&r);
    return out;
  }

  std::map<std::string, ManifestRow> rows_, base_;
};

// The differences of two trees in path, kind, size, link count and hash;
// the journal file left out.
inline std::string tree_differences(const std::map<std::string, ManifestRow>& got,
                                    const std::map<std::string, ManifestRow>& want) {
  std::string out;
  auto skip = [](const std::string& p) { return p == kJournalPath || p.starts_with(std::string(kJournalPath) + ":"); };
  for (const auto& [p, r] : got) {
    if (skip(p)) continue;
    auto it = want.find(p);
    if (it == want.end()) {
      out += "ntfs-3g lists " + p + "\n";
    } else {
      const ManifestRow& w = it->second;
      if (r.kind != w.kind || r.size != w.size || r.links != w.links || (w.fnv1a64 != "-" && r.fnv1a64 != w.fnv1a64))
        out += p + ": ntfs-3g reads " + r.kind + " " + std::to_string(r.size) + " bytes, " + std::to_string(r.links) +
               " links, " + r.fnv1a64 + "; expected " + w.kind + " " + std::to_string(w.size) + " bytes, " +
               std::to_string(w.links) + " links, " + w.fnv1a64 + "\n";
    }
    if (out.size() > 4000) return out;
  }
  for (const auto& [p, r] : want)
    if (!skip(p) && !got.contains(p)) out += "ntfs-3g misses " + p + "\n";
  return out.substr(0, 4000);
}

// What a read-only ntfs-3g mount (streams as user extended attributes) shows
// at and below `root` (".") as manifest rows; streams past the 64 KiB an extended
// attribute holds are read with ntfscat. Empty with `error` set on failure.
inline std::map<std::string, ManifestRow> ntfs3g_rows(const std::string& image, const std::string& root,
                                                       std::string& error) {
  namespace fs = std::filesystem;
  std::map<std::string, ManifestRow> out;
  std::vector<char> value(65536);
  std::vector<fs::path> items{root};
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    items.push_back(it->path());
  for (const fs::path& item : items) {
    const std::string rel = fs::relative(item, root).string();
    struct stat st {};
    if (lstat(item.c_str(), &st) != 0) return error = "stat " + rel, out;
    ManifestRow row{rel, S_ISDIR(st.st_mode) ? "dir" : "file", 0, 1, "-", "-", "-", uint64_t(st.st_ino), "-"};
    if (!S_ISDIR(st.st_mode)) {
      std::ifstream in(item, std::ios::binary);
      const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
      row.size = bytes.size(), row.links = uint32_t(st.st_nlink), row.fnv1a64 = fnv1a64(bytes);
    }
    out[rel] = row;
    std::vector<char> names(size_t(std::max<ssize_t>(1, llistxattr(item.c_str(), nullptr, 0))));
    const ssize_t n = llistxattr(item.c_str(), names.data(), names.size());
    for (ssize_t at = 0; at < n;) {
      const std::string x(names.data() + at);
      at += ssize_t(x.size()) + 1;
      if (!x.starts_with("user.")) continue;
      const std::string name = x.substr(5);
      std::vector<uint8_t> bytes;
      const ssize_t got = lgetxattr(item.c_str(), x.c_str(), value.data(), value.size());
      if (got >= 0) {
        bytes.assign(value.begin(), value.begin() + got);
      } else {
        auto cat = run_tool("ntfscat -f -a 0x80 -n '" + name + "' -i " + std::to_string(st.st_ino) + " " + image +
                            " 2>/dev/null");
        if (cat.status != 0) return error = "ntfscat " + rel + ":" + name, out;
        bytes.assign(cat.output.begin(), cat.output.end());
      }
      const std::string p = rel + ":" + name;
      out[p] = ManifestRow{p, "stream", bytes.size(), 0, fnv1a64(bytes), "-", "-", uint64_t(st.st_ino), "-"};
    }
  }
  return out;
}

// libfsntfs shows a character outside the BMP as another one outside it
// (U+1F600 as U+1F201): such characters are compared as U+FFFD.
inline std::string outside_bmp_as_replacement(std::string_view utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    if ((uint8_t(utf8[i]) & 0xF8) == 0xF0 && i + 4 <= utf8.size()) {
      out += "\xEF\xBF\xBD";
      i += 4;
    } else {
      out += utf8[i++];
    }
  }
  return out;
}

// "" when ntfs-3g, libfsntfs, sleuthkit and ntfsfix agree with `want` on the
// unmounted image; else what they disagree on:
// - ntfsfix -n succeeds;
// - ntfs-3g lists, stats and reads every file and stream as expected;
// - fsntfsinfo -H lists exactly the expected paths and streams, and
//   fsntfsinfo -E reads each examined record;
// - fls -r -p lists every expected file and directory and no other live
//   one (names it finds left behind in index blocks do not count); icat
//   reads each file and stream the test changed (`changed`), where
//   sleuthkit's address for it is its own (it names an attribute by record,
//   type and id, which streams in different extension records may share);
// - istat shows each examined record's attribute list as `lists` holds it
//   (type, record, starting VCN of each entry).
struct ListEntryView {
  uint32_t type;
  uint64_t record;
  uint64_t vcn;
  friend auto operator<=>(const ListEntryView&, const ListEntryView&) = default;
};
// The attribute lists of the items at `paths` as the engine reads them from
// the image, by record; Corrupt, or an item without a list, fails.
inline ntfs_core::Result<std::map<uint64_t, std::vector<ListEntryView>>> attribute_lists(
    const std::string& image, const std::vector<std::string>& paths) {
  auto m = NTFS_TRY(mount(std::make_unique<FileDevice>(image)));
  std::map<uint64_t, std::vector<ListEntryView>> out;
  for (const auto& p : paths) {
    auto view = NTFS_TRY(m.volume->view(NTFS_TRY(resolve_path(*m.volume, p))));
    if (!view.list()) return ntfs_core::corrupt("no attribute list");
    auto& entries = out[view.number()];
    for (const auto& e : *view.list()) entries.push_back({e.type_code, e.record(), e.start_vcn});
  }
  return out;
}

inline std::string peers_differ(const std::string& image, const ExpectedTree& want,
                                const std::set<std::string>& changed,
                                const std::map<uint64_t, std::vector<ListEntryView>>& lists) {
  std::string out;
  if (auto fix = run_tool("ntfsfix -n " + image); fix.status != 0) out += "ntfsfix -n: " + fix.output.substr(0, 1000);

  char dir[] = "/tmp/varnontfs-peers-XXXXXX";
  if (mkdtemp(dir) == nullptr) return "no temporary directory";
  const std::string mnt = dir;
  auto mounted = run_tool("ntfs-3g -o ro,streams_interface=xattr,posix_nlink " + image + " " + mnt);
  if (mounted.status != 0) {
    out += "ntfs-3g: " + mounted.output;
  } else {
    std::string error;
    const auto rows = ntfs3g_rows(image, mnt, error);
    run_tool("fusermount3 -u " + mnt + " || umount " + mnt);
    out += error.empty() ? tree_differences(rows, want.rows()) : "ntfs-3g: " + error + "\n";
  }
  rmdir(dir);

  std::set<std::string> expected;
  for (const auto& [p, r] : want.rows())
    if (p != "." && p != kJournalPath && !p.starts_with(std::string(kJournalPath) + ":"))
      expected.insert(outside_bmp_as_replacement(p));
  auto info = run_tool("fsntfsinfo -H " + image);
  std::set<std::string> listed;
  std::istringstream info_lines(info.output);
  for (std::string line; std::getline(info_lines, line);) {
    if (!line.starts_with("\\") || line.starts_with("\\$")) continue;
    std::string p = line.substr(1);
    std::replace(p.begin(), p.end(), '\\', '/');
    if (p != kJournalPath && !p.starts_with(std::string(kJournalPath) + ":"))
      listed.insert(outside_bmp_as_replacement(p));
  }
  if (info.status != 0 || listed != expected) {
    std::string only;
    for (const auto& p : listed)
      if (!expected.contains(p)) only += " " + p;
    for (const auto& p : expected)
      if (!listed.contains(p)) only += " -" + p;
    out += "fsntfsinfo -H lists other paths:" + only.substr(0, 1000) + "\n";
  }
  for (const auto& [record, entries] : lists)
    if (auto e = run_tool("fsntfsinfo -E " + std::to_string(record) + " " + image + " > /dev/null");
        e.status != 0 || e.output.find("rror") != std::string::npos)
      out += "fsntfsinfo -E " + std::to_string(record) + ": " + e.output.substr(0, 500) + "\n";

  auto fls = run_tool("fls -r -p " + image);
  if (fls.status != 0) return out + "fls: " + fls.output.substr(0, 500);
  std::map<std::string, std::string> address;
  std::map<std::string, int> sharing;
  std::set<std::string> stale;
  std::vector<std::string> recovered;
  std::istringstream fls_lines(fls.output);
  for (std::string line; std::getline(fls_lines, line);) {
    const size_t colon = line.find(":\t");
    const size_t space = line.rfind(' ', colon);
    // A name marked " * " is a deleted one fls finds in the index's slack;
    // "-/" one it recovers from there (its record may be in use), with what
    // it lists below it: found, but no difference where unexpected.
    if (colon == std::string::npos || space == std::string::npos ||
        line.substr(0, space + 1).find(" * ") != std::string::npos)
      continue;
    std::string a = line.substr(space + 1, colon - space - 1);
    const std::string p = line.substr(colon + 2);
    const bool slack = line.starts_with("-/") || std::any_of(recovered.begin(), recovered.end(), [&](const std::string& r) {
                         return (p + "/").starts_with(r);
                       });
    if (line.starts_with("-/")) recovered.push_back(p + "/");
    if (slack) stale.insert(p);
    if (slack && address.contains(p)) continue;
    // "(realloc)": a name whose record now holds another file.
    if (auto r = a.find("(realloc)"); r != std::string::npos) {
      stale.insert(p);
      a.erase(r);
    }
    if (p.starts_with("$") || p == kJournalPath || p.starts_with(std::string(kJournalPath) + ":")) continue;
    address[p] = a;
    ++sharing[a];
  }
  for (const auto& [p, r] : want.rows())
    if (p != "." && r.kind != "stream" && !address.contains(p)) out += "fls does not list " + p + "\n";
  // fls also lists names left in the slack of index blocks without marking
  // them deleted; one whose record is free is such a name.
  std::map<std::string, bool> in_use;
  auto record_in_use = [&](const std::string& a) {
    const std::string record = a.substr(0, a.find('-'));
    if (!in_use.contains(record))
      in_use[record] = run_tool("istat " + image + " " + record).output.find("Not Allocated File") == std::string::npos;
    return in_use[record];
  };
  for (const auto& [p, a] : address)
    if (p.find(':') == std::string::npos && !want.find(p) && !stale.contains(p) && record_in_use(a))
      out += "fls lists " + p + "\n";
  for (const auto& p : changed) {
    const ManifestRow* r = want.find(p);
    if (!r || r->kind == "dir" || r->size == 0 || !address.contains(p) || sharing[address[p]] > 1) continue;
    auto cat = run_tool("icat " + image + " " + address[p]);
    const std::vector<uint8_t> bytes(cat.output.begin(), cat.output.end());
    if (cat.status != 0 || bytes.size() != r->size || fnv1a64(bytes) != r->fnv1a64)
      out += "icat reads " + p + " as " + std::to_string(bytes.size()) + " bytes, expected " + std::to_string(r->size) +
             "\n";
  }
  for (const auto& [record, entries] : lists) {
    auto st = run_tool("istat " + image + " " + std::to_string(record));
    const size_t from = st.output.find("$ATTRIBUTE_LIST Attribute Values:");
    std::vector<ListEntryView> shown;
    if (from != std::string::npos) {
      std::istringstream lines(st.output.substr(from, st.output.find("\n\n", from) - from));
      for (std::string line; std::getline(lines, line);) {
        unsigned type = 0, id = 0;
        unsigned long long entry = 0, vcn = 0;
        if (std::sscanf(line.c_str(), "Type: %u-%u MFT Entry: %llu VCN: %llu", &type, &id, &entry, &vcn) == 4)
          shown.push_back({type, entry, vcn});
      }
    }
    auto held = entries;
    std::sort(shown.begin(), shown.end());
    std::sort(held.begin(), held.end());
    if (st.status != 0 || shown != held)
      out += "istat " + std::to_string(record) + " shows " + std::to_string(shown.size()) +
             " list entries, the record holds " + std::to_string(held.size()) + "\n";
  }
  return out.substr(0, 6000);
}

}  // namespace ntfs_test
