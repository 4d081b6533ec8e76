// A model of a volume's namespace for exercisers: every item under the root
// with its names (a file that other systems gave hard links has several),
// kind, contents, named streams and the times set on it, kept as plain maps,
// and a comparison of the model with what the engine reads.
//
//   ntfs_test::NamespaceModel model;
//   model.load(volume);               // the volume as it stands
//   ... change the volume and the model alike ...
//   std::string d = model.differences(volume);   // "" when they agree
//
// Names compare through the volume's $UpCase table, as the engine's do.
// System records (below 24) are not part of the model.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "data_model.h"
#include "format/collation.h"
#include "volume/data/data_write.h"
#include "volume/core/volume.h"

namespace ntfs_test {

struct ModelItem {
  bool directory = false;
  // The first name; `links` holds the others, as (directory, name).
  uint64_t parent = 0;
  std::u16string name;
  std::vector<std::pair<uint64_t, std::u16string>> links;
  std::string data;
  // Named streams in the letter case last set.
  std::vector<std::pair<std::u16string, std::string>> streams;
  // Created, modified and accessed, once set_times gave them.
  std::optional<std::array<uint64_t, 3>> times;
  // Contents that change under the model (the journal file): not compared.
  bool opaque = false;

  friend bool operator==(const ModelItem&, const ModelItem&) = default;
};

class NamespaceModel {
 public:
  std::map<uint64_t, ModelItem> items;  // by record number; the root is not an item
  std::map<uint64_t, std::set<uint64_t>> children;
  // Shared by copies of the model: it never changes once loaded.
  std::shared_ptr<const std::vector<uint16_t>> upcase;

  bool same(std::u16string_view a, std::u16string_view b) const {
    return ntfs_core::collation::collate(table(), a, b) == 0;
  }

  // Every name of an item, the first one first.
  static std::vector<std::pair<uint64_t, std::u16string>> names(const ModelItem& item) {
    std::vector<std::pair<uint64_t, std::u16string>> out{{item.parent, item.name}};
    out.insert(out.end(), item.links.begin(), item.links.end());
    return out;
  }
  // Calls f(directory, name) for every name of an item, the first one first;
  // stops at the first call that returns true, and says whether one did.
  template <class F>
  static bool any_name_of(const ModelItem& item, F&& f) {
    if (f(item.parent, std::u16string_view(item.name))) return true;
    for (const auto& [parent, n] : item.links)
      if (f(parent, std::u16string_view(n))) return true;
    return false;
  }
  size_t link_count(uint64_t r) const { return 1 + items.at(r).links.size(); }

  std::optional<uint64_t> find(uint64_t directory, std::u16string_view name) const {
    auto it = children.find(directory);
    if (it == children.end()) return std::nullopt;
    for (uint64_t r : it->second)
      if (any_name_of(items.at(r), [&](uint64_t parent, std::u16string_view n) {
            return parent == directory && same(n, name);
          }))
        return r;
    return std::nullopt;
  }
  // The name of `r` in `directory` equal to `name`, as the model keeps it.
  std::optional<std::u16string> name_in(uint64_t r, uint64_t directory, std::u16string_view name) const {
    for (const auto& [parent, n] : names(items.at(r)))
      if (parent == directory && same(n, name)) return n;
    return std::nullopt;
  }

  bool is_directory(uint64_t r) const {
    return r == ntfs_core::volume::kRootRecord || (items.contains(r) && items.at(r).directory);
  }
  bool empty(uint64_t r) const { return !children.contains(r) || children.at(r).empty(); }
  // True when `r` is `ancestor` or lies below it.
  bool below(uint64_t r, uint64_t ancestor) const {
    for (unsigned steps = 0; steps < 100000; ++steps) {
      if (r == ancestor) return true;
      if (r == ntfs_core::volume::kRootRecord) return false;
      r = items.at(r).parent;
    }
    return true;
  }

  void add(uint64_t r, ModelItem item) {
    for (const auto& [parent, n] : names(item)) children[parent].insert(r);
    if (item.directory) children[r];
    items[r] = std::move(item);
  }
  // Another name of a file already in the model.
  void add_link(uint64_t r, uint64_t parent, std::u16string name) {
    items.at(r).links.emplace_back(parent, std::move(name));
    children[parent].insert(r);
  }
  // The item with every name it has.
  void erase(uint64_t r) {
    for (const auto& [parent, n] : names(items.at(r))) children[parent].erase(r);
    children.erase(r);
    items.erase(r);
  }
  // One name of an item goes; the item with it when that was its last.
  void erase_name(uint64_t r, uint64_t parent, std::u16string_view name) {
    auto& item = items.at(r);
    if (item.links.empty()) return erase(r);
    if (item.parent == parent && same(item.name, name)) {
      item.parent = item.links.front().first;
      item.name = std::move(item.links.front().second);
      item.links.erase(item.links.begin());
    } else {
      std::erase_if(item.links, [&](const auto& l) { return l.first == parent && same(l.second, name); });
    }
    refile(r, parent);
  }
  // The first name moves.
  void move(uint64_t r, uint64_t parent, std::u16string name) {
    const auto& item = items.at(r);
    move_name(r, item.parent, std::u16string(item.name), parent, std::move(name));
  }
  // The name `from_name` in `from` becomes `name` in `parent`.
  void move_name(uint64_t r, uint64_t from, std::u16string_view from_name, uint64_t parent, std::u16string name) {
    auto& item = items.at(r);
    if (item.parent == from && same(item.name, from_name)) {
      item.parent = parent;
      item.name = std::move(name);
    } else {
      for (auto& l : item.links)
        if (l.first == from && same(l.second, from_name)) {
          l = {parent, std::move(name)};
          break;
        }
    }
    refile(r, from);
    children[parent].insert(r);
  }
  std::string* stream(uint64_t r, std::u16string_view name) {
    for (auto& [n, value] : items.at(r).streams)
      if (same(n, name)) return &value;
    return nullptr;
  }
  void set_stream(uint64_t r, std::u16string name, std::string value) {
    auto& streams = items.at(r).streams;
    std::erase_if(streams, [&](const auto& s) { return same(s.first, name); });
    streams.emplace_back(std::move(name), std::move(value));
  }
  void remove_stream(uint64_t r, std::u16string_view name) {
    std::erase_if(items.at(r).streams, [&](const auto& s) { return same(s.first, name); });
  }

  // The path of the first name.
  std::string path(uint64_t r) const {
    std::string p;
    while (r != ntfs_core::volume::kRootRecord) {
      const auto& item = items.at(r);
      p = "/" + ntfs_core::bytes::utf16_to_utf8(item.name) + p;
      r = item.parent;
    }
    return p.empty() ? "/" : p;
  }
  std::string path(uint64_t directory, std::u16string_view name) const {
    const std::string d = path(directory);
    return (d == "/" ? "" : d) + "/" + ntfs_core::bytes::utf16_to_utf8(name);
  }
  // The paths of every name.
  std::vector<std::string> paths(uint64_t r) const {
    std::vector<std::string> out;
    for (const auto& [parent, n] : names(items.at(r))) out.push_back(path(parent, n));
    return out;
  }

  // Reads the whole tree under the root through the engine.
  ntfs_core::Status load(ntfs_core::volume::Volume& v) {
    items.clear();
    children.clear();
    auto table_span = NTFS_TRY(v.upcase());
    upcase = std::make_shared<const std::vector<uint16_t>>(table_span.begin(), table_span.end());
    children[ntfs_core::volume::kRootRecord];
    return load_directory(v, ntfs_core::volume::kRootRecord);
  }

  // "" when the engine reads the model: every directory's names and records,
  // every item's kind, size, link count, contents, streams and set times
  // (of the items and directories that `which` and `which_directory` pick,
  // when given).
  std::string differences(ntfs_core::volume::Volume& v,
                          const std::function<bool(uint64_t, const ModelItem&)>& which = {},
                          const std::function<bool(uint64_t)>& which_directory = {}) const {
    std::string out;
    for (const auto& [directory, expected] : children) {
      if (which_directory && !which_directory(directory)) continue;
      auto listed = entries(v, directory);
      if (!listed) return "listing " + path(directory) + ": " + listed.error().text();
      std::set<std::pair<uint64_t, std::u16string>> want;
      const uint64_t listed_directory = directory;  // a copy: the lambda cannot capture a binding
      for (uint64_t r : expected)
        any_name_of(items.at(r), [&](uint64_t parent, std::u16string_view n) {
          if (parent == listed_directory) want.emplace(r, n);
          return false;
        });
      if (*listed != want) out += "directory " + path(directory) + " lists other names\n";
    }
    for (const auto& [r, item] : items) {
      if (which && !which(r, item)) continue;
      auto problem = item_differences(v, r, item);
      if (!problem.empty()) out += path(r) + ": " + problem + "\n";
      if (out.size() > 4000) break;
    }
    return out;
  }

  // The names and records a directory lists, system records left out.
  static ntfs_core::Result<std::set<std::pair<uint64_t, std::u16string>>> entries(ntfs_core::volume::Volume& v,
                                                                                 uint64_t directory) {
    auto record = NTFS_TRY(v.read_record(directory));
    std::set<std::pair<uint64_t, std::u16string>> out;
    for (auto& e : NTFS_TRY(v.list_directory(record)))
      if (e.record >= ntfs_core::volume::kFirstUserRecord) out.emplace(e.record, e.file_name.name);
    return out;
  }
  // The same for a directory without hard links in it: one name per record.
  static ntfs_core::Result<std::map<uint64_t, std::u16string>> listing(ntfs_core::volume::Volume& v,
                                                                      uint64_t directory) {
    std::map<uint64_t, std::u16string> out;
    for (auto& [r, n] : NTFS_TRY(entries(v, directory))) out[r] = n;
    return out;
  }

 private:
  ntfs_core::collation::Upcase table() const {
    return ntfs_core::collation::Upcase(upcase->data(), ntfs_core::collation::kUpcaseUnits);
  }

  // Keeps its first name in the child set when another name stays there.
  void refile(uint64_t r, uint64_t directory) {
    for (const auto& [parent, n] : names(items.at(r)))
      if (parent == directory) return;
    children[directory].erase(r);
  }

  ntfs_core::Status load_directory(ntfs_core::volume::Volume& v, uint64_t directory) {
    for (const auto& [r, name] : NTFS_TRY(entries(v, directory))) {
      if (items.contains(r)) {
        add_link(r, directory, name);
        continue;
      }
      auto record = NTFS_TRY(v.read_record(r));
      ModelItem item;
      item.directory = record.is_directory();
      item.parent = directory;
      item.name = name;
      item.opaque = directory == ntfs_core::volume::kRootRecord && name == ntfs_core::volume::kJournalFileName;
      if (!item.directory && !item.opaque) {
        if (auto data = NTFS_TRY(v.open_data(record))) {
          auto bytes = NTFS_TRY(v.read_whole(*data, uint64_t(1) << 30, "data"));
          item.data.assign(bytes.begin(), bytes.end());
        }
      }
      for (const auto& s : NTFS_TRY(v.list_streams(record))) {
        auto stream = NTFS_TRY(v.open_stream(record, ntfs_core::attribute::kTypeData, s));
        auto bytes = NTFS_TRY(v.read_whole(*stream, uint64_t(1) << 30, "stream"));
        item.streams.emplace_back(*ntfs_core::bytes::utf8_to_utf16(s), std::string(bytes.begin(), bytes.end()));
      }
      add(r, std::move(item));
      if (record.is_directory()) NTFS_TRY_STATUS(load_directory(v, r));
    }
    return {};
  }

  std::string item_differences(ntfs_core::volume::Volume& v, uint64_t r, const ModelItem& item) const {
    auto record = v.read_record(r);
    if (!record) return "read: " + record.error().text();
    // One view of the file's records serves stat, contents and every stream.
    auto file = v.view(std::move(*record));
    if (!file) return "view: " + file.error().text();
    auto stat = v.stat(*file);
    if (!stat) return "stat: " + stat.error().text();
    if (stat->is_directory != item.directory) return "kind";
    if (stat->link_count != 1 + item.links.size()) return "link count " + std::to_string(stat->link_count);
    const auto all = names(item);
    if (std::none_of(all.begin(), all.end(), [&](const auto& n) { return n.first == stat->parent; }))
      return "parent " + std::to_string(stat->parent);
    if (!item.directory && !item.opaque) {
      if (stat->size != item.data.size()) return "size " + std::to_string(stat->size);
      auto data = v.open_data(*file);
      if (!data) return "data: " + data.error().text();
      std::string got;
      if (*data) {
        auto bytes = v.read_whole(**data, uint64_t(1) << 30, "data");
        if (!bytes) return "data: " + bytes.error().text();
        got.assign(bytes->begin(), bytes->end());
      }
      if (got != item.data) return "contents";
    }
    if (item.times) {
      const auto& t = *item.times;
      if (stat->created != t[0] || stat->modified != t[1] || stat->accessed != t[2]) return "times";
    }
    auto streams = v.list_streams(*file);
    if (!streams) return "streams: " + streams.error().text();
    std::set<std::string> want, got(streams->begin(), streams->end());
    for (const auto& [name, value] : item.streams) {
      const std::string utf8 = ntfs_core::bytes::utf16_to_utf8(name);
      want.insert(utf8);
      auto s = v.open_stream(*file, ntfs_core::attribute::kTypeData, utf8);
      if (!s || !*s) return "stream " + utf8 + " missing";
      auto bytes = v.read_whole(**s, uint64_t(1) << 30, "stream");
      if (!bytes || bytes->size() != value.size() ||
          (!value.empty() && std::memcmp(bytes->data(), value.data(), value.size()) != 0))
        return "stream " + utf8 + " contents";
    }
    if (want != got) return "stream names";
    return {};
  }
};

// Runs a changing call; on NoSpace with changes uncommitted, commits and
// runs it once more, as the C interface does.
template <class Op>
auto retry_after_commit(ntfs_core::volume::Volume& v, Op&& op) -> decltype(op()) {
  auto r = op();
  if (!r && r.error().kind() == ntfs_core::ErrorKind::NoSpace && v.has_uncommitted() && v.commit())
    r = op();
  return r;
}

inline std::u16string u16(const std::string& s) { return ntfs_core::bytes::utf8_to_utf16(s).value_or(u"?"); }
inline std::string u8(std::u16string_view s) { return ntfs_core::bytes::utf16_to_utf8(s); }

// A message with its long names cut short: each piece between '/' and ':'
// longer than 60 bytes keeps its first 12 characters and its length.
inline std::string brief(std::string_view text) {
  std::string out, piece;
  auto flush = [&] {
    if (piece.size() <= 60) {
      out += piece;
    } else {
      size_t end = 0;
      for (int chars = 0; chars < 12 && end < piece.size(); ++chars)
        do ++end; while (end < piece.size() && (uint8_t(piece[end]) & 0xC0) == 0x80);
      out += piece.substr(0, end) + "...[" + std::to_string(piece.size()) + " bytes]";
    }
    piece.clear();
  };
  for (char c : text) {
    if (c == '/' || c == ':') flush(), out += c;
    else piece += c;
  }
  flush();
  return out;
}

inline bool valid_name(std::u16string_view n) {
  if (n.empty() || n.size() > 255 || n.back() == u'.' || n.back() == u' ') return false;
  for (char16_t c : n)
    if (c < 0x20 || std::u16string_view(u"\"*/:<>?\\|").find(c) != std::u16string_view::npos) return false;
  return true;
}

inline std::u16string flip_case(std::u16string n) {
  for (auto& c : n) {
    if (c >= u'a' && c <= u'z') c = char16_t(c - 32);
    else if (c >= u'A' && c <= u'Z') c = char16_t(c + 32);
  }
  return n;
}

// A random mix of namespace operations over a volume and its model: each
// call's outcome is predicted from the model, and a success is applied to it.
// `pick` chooses (seeded randomness, or fuzz input).
struct Exerciser {
  using Volume = ntfs_core::volume::Volume;
  using ErrorKind = ntfs_core::ErrorKind;
  using NodeKind = ntfs_core::volume::NodeKind;
  using Error = ntfs_core::Error;
  Volume* volume;
  NamespaceModel& m;
  std::function<uint64_t(uint64_t)> pick;  // a number below its argument
  uint64_t now = 0x01DA'0000'0000'0000ull;
  uint64_t counter = 0;
  std::string last{};  // the last operation, for failure messages
  // How many streams one burst sets: burst_least plus a pick below
  // burst_spread. A fuzz input keeps its bursts short so that each run stays
  // cheap; it starts from a file that already holds many.
  uint64_t burst_least = 10, burst_spread = 90;
  // How many streams one burst removes at most.
  uint64_t burst_remove_most = UINT64_MAX;

  Volume& v() { return *volume; }

  std::vector<uint64_t> directories() const {
    std::vector<uint64_t> out;
    for (const auto& [d, kids] : m.children) out.push_back(d);
    return out;
  }
  std::optional<uint64_t> any_item() {
    std::vector<uint64_t> out;
    for (const auto& [r, item] : m.items)
      if (!item.opaque) out.push_back(r);
    if (out.empty()) return std::nullopt;
    return out[pick(out.size())];
  }
  // One of the item's names, as (directory, name).
  std::pair<uint64_t, std::u16string> any_name(uint64_t r) {
    const auto all = NamespaceModel::names(m.items.at(r));
    return all[pick(all.size())];
  }

  // A name of `length` UTF-16 units (at most 255) after `prefix`: Latin
  // letters, Korean syllables and characters outside the BMP as surrogate
  // pairs, never split.
  std::u16string long_name(const std::u16string& prefix, size_t length) {
    static constexpr char32_t kPlanes[] = {0x1F600, 0x20000, 0x1D400, 0x10400};
    std::u16string n = prefix;
    while (n.size() < length) {
      const uint64_t kind = pick(4);
      if (kind == 0 && n.size() + 2 <= length) {
        const char32_t c = kPlanes[pick(4)] + char32_t(pick(40)) - 0x10000;
        n += char16_t(0xD800 + (c >> 10));
        n += char16_t(0xDC00 + (c & 0x3FF));
      } else if (kind == 1) {
        n += char16_t(0xAC00 + pick(11172));
      } else {
        n += char16_t(u'a' + pick(26));
      }
    }
    return n;
  }

  std::u16string fresh_name(uint64_t directory) {
    const std::u16string digits = u16(std::to_string(++counter));
    switch (pick(12)) {
      case 4:
        if (!m.empty(directory)) {
          auto kids = std::vector<uint64_t>(m.children.at(directory).begin(), m.children.at(directory).end());
          return flip_case(m.items.at(kids[pick(kids.size())]).name);
        }
        return u"v" + digits;
      case 5: return std::u16string(255 - digits.size(), u'n') + digits;
      case 6: return u"한글 이름 " + digits;
      case 7: return u"\xD83D\xDE00 emoji " + digits;
      case 10: return long_name(digits + u"-", 255 - pick(2));
      case 11: return long_name(digits + u" ", 100 + pick(156));
      case 8: {
        auto r = any_item();
        return r ? m.items.at(*r).name : u"x" + digits;
      }
      case 9: {
        const std::u16string bad[] = {digits + u".", u"a:" + digits, std::u16string(256, u'x'),
                                      u"tab\x01" + digits, digits + u" "};
        return bad[pick(5)];
      }
      default: return (pick(2) ? u"File-" : u"dir_") + digits;
    }
  }

  // A refusal for want of room in a record ("record full") is a mismatch:
  // attributes move to extension records while the volume has records.
  template <class R>
  std::string expect(const R& got, std::optional<ErrorKind> want, bool no_space_allowed = false) {
    if (!got) {
      const auto& e = got.error();
      if (no_space_allowed && e.kind() == ErrorKind::NoSpace) return "skip";
      if (want && e.kind() == *want) return "fail";
      return last + ": got " + e.text();
    }
    if (want) return last + ": succeeded, expected error kind " + std::to_string(int(*want));
    return "";
  }

  // One operation; "" or "skip"/"fail" when the outcome was right, else the
  // mismatch.
  std::string step() {
    now += 10'000'000;
    switch (pick(24)) {
      case 23: return stream_burst();
      case 0: case 1: case 2: case 3: case 4: return create(NodeKind::File);
      case 5: case 6: return create(NodeKind::Directory);
      case 7: case 8: case 9: return remove();
      case 10: case 11: case 12: case 13: return rename();
      case 14: return set_times();
      case 15: case 16: case 17: return set_stream();
      case 18: case 19: return write();
      case 20: return set_size();
      default: return remove_stream();
    }
  }

  // A data change of a file: the model's bytes and times follow a success.
  // A directory is NotFound; files the engine does not write (reparse points,
  // encrypted) and a full volume are skipped.
  template <class Body>
  std::string change_data(uint64_t r, uint64_t size, Body&& body, std::string data_at = {},
                          uint64_t offset = 0) {
    auto got = retry_after_commit(v(), body);
    if (!got && (got.error().is(ErrorKind::Unsupported, ntfs_core::volume::kWriteToReparsePoint) ||
                 got.error().is(ErrorKind::Unsupported, ntfs_core::volume::kWriteToEncryptedFile)))
      return "skip";
    auto& item = m.items.at(r);
    auto outcome = expect(got, item.directory ? std::optional(ErrorKind::NotFound) : std::nullopt, true);
    if (!outcome.empty()) return outcome;
    item.data.resize(std::max<uint64_t>(size, item.data.size()), '\0');
    item.data.replace(offset, data_at.size(), data_at);
    item.data.resize(size);
    if (item.times) (*item.times)[1] = (*item.times)[2] = now;
    return outcome;
  }

  std::string write() {
    const auto r = any_item();
    if (!r) return "skip";
    const uint64_t size = m.items.at(*r).data.size();
    const uint64_t roll = pick(10);
    const uint64_t length = roll < 5 ? pick(600) : roll < 9 ? 600 + pick(20000) : 20000 + pick(130000);
    const uint64_t where = pick(3);
    const uint64_t offset = where == 0 ? pick(size + 1) : where == 1 ? size : size + pick(70000);
    const auto bytes = op_bytes(++counter, length);
    last = "write " + m.path(*r) + " (" + std::to_string(length) + " bytes at " + std::to_string(offset) + ")";
    return change_data(
        *r, std::max(size, offset + length), [&] { return v().write_file(*r, offset, bytes, now); },
        std::string(bytes.begin(), bytes.end()), offset);
  }

  std::string set_size() {
    const auto r = any_item();
    if (!r) return "skip";
    const uint64_t size = m.items.at(*r).data.size();
    const uint64_t how = pick(4);
    const uint64_t to = how == 0 ? 0 : how == 1 ? pick(size + 1) : how == 2 ? size + pick(100000) : size;
    last = "set_size " + m.path(*r) + " to " + std::to_string(to);
    return change_data(*r, to, [&] { return v().set_size(*r, to, now); });
  }

  std::string create(NodeKind kind) {
    const auto dirs = directories();
    const uint64_t d = dirs[pick(dirs.size())];
    const auto name = fresh_name(d);
    last = "create " + m.path(d) + "/" + u8(name);
    std::optional<ErrorKind> want;
    if (!valid_name(name)) want = ErrorKind::InvalidName;
    else if (m.find(d, name)) want = ErrorKind::Exists;
    auto r = retry_after_commit(v(), [&] { return v().create(d, u8(name), kind, now); });
    auto outcome = expect(r, want, true);
    if (outcome.empty()) {
      ModelItem item;
      item.directory = kind == NodeKind::Directory;
      item.parent = d;
      item.name = name;
      m.add(*r, std::move(item));
    }
    return outcome;
  }

  std::string remove() {
    const auto r = any_item();
    if (!r) return "skip";
    const auto item = m.items.at(*r);
    const auto [parent, own] = any_name(*r);
    const bool missing = pick(10) == 0;
    const auto name = missing ? u"missing-" + u16(std::to_string(++counter)) : (pick(2) ? flip_case(own) : own);
    last = "remove " + m.path(parent, name);
    std::optional<ErrorKind> want;
    if (missing) want = ErrorKind::NotFound;
    else if (item.directory && !m.empty(*r)) want = ErrorKind::NotEmpty;
    // Bindings are passed as copies: clang refuses to capture them.
    auto got = retry_after_commit(v(), [&, parent = parent] { return v().remove(parent, u8(name), now); });
    auto outcome = expect(got, want);
    if (outcome.empty()) m.erase_name(*r, parent, own);
    return outcome;
  }

  std::string rename() {
    const auto r = any_item();
    if (!r) return "skip";
    const auto item = m.items.at(*r);
    const auto [parent, own] = any_name(*r);
    const auto dirs = directories();
    const uint64_t target = pick(3) == 0 ? parent : dirs[pick(dirs.size())];
    const auto name = pick(5) == 0 ? flip_case(own) : fresh_name(target);
    const auto source = pick(2) ? flip_case(own) : own;
    last = "rename " + m.path(parent, own) + " to " + m.path(target, name);
    std::optional<ErrorKind> want;
    // An existing name of another item of the same kind (an empty directory
    // for a directory) is replaced; that item moves to its orphan name.
    std::optional<uint64_t> replaced;
    if (!valid_name(name)) want = ErrorKind::InvalidName;
    else if (target == parent && m.same(own, name)) want = std::nullopt;
    else if (item.directory && target != parent && m.below(target, *r)) want = ErrorKind::InvalidName;
    else if (const auto existing = m.find(target, name)) {
      const auto& other = m.items.at(*existing);
      // An orphan under its own orphan name would keep the name.
      const bool orphan = target == ntfs_core::volume::kRootRecord &&
                          m.same(other.name, ntfs_core::volume::orphan_name(*existing));
      // Another name of the moved file itself stays.
      if (other.opaque || orphan || other.directory != item.directory || *existing == *r)
        want = ErrorKind::Exists;
      else if (other.directory && !m.empty(*existing)) want = ErrorKind::NotEmpty;
      else replaced = existing;
    }
    auto got = retry_after_commit(
        v(), [&, parent = parent] { return v().rename(parent, u8(source), target, u8(name), now); });
    auto outcome = expect(got, want, true);
    if (!outcome.empty()) return outcome;
    // The replaced name, as the model keeps it, before the move takes it over.
    const auto replaced_name = replaced ? m.name_in(*replaced, target, name) : std::nullopt;
    m.move_name(*r, parent, own, target, name);
    if (!replaced) return outcome;
    // A file with other names only loses the one replaced.
    if (m.link_count(*replaced) > 1) {
      m.erase_name(*replaced, target, *replaced_name);
      return outcome;
    }
    const auto orphan = ntfs_core::volume::orphan_name(*replaced);
    m.move(*replaced, ntfs_core::volume::kRootRecord, orphan);
    // Most replaced items go at once, as the module lets them go; the others
    // stay on as items under their orphan names.
    if (pick(4) == 0) return outcome;
    auto dropped = retry_after_commit(v(), [&] { return v().remove(ntfs_core::volume::kRootRecord, u8(orphan), now); });
    outcome = expect(dropped, std::nullopt);
    if (outcome.empty()) m.erase(*replaced);
    return outcome;
  }

  std::string set_times() {
    const auto r = any_item();
    if (!r) return "skip";
    last = "set_times " + m.path(*r);
    const std::array<uint64_t, 3> t = {now - pick(1u << 30) * 10'000'000, now - pick(1000) * 10'000'000,
                                       now - pick(100) * 10'000'000};
    auto got = retry_after_commit(v(), [&] { return v().set_times(*r, t[0], t[1], t[2], now); });
    auto outcome = expect(got, std::nullopt);
    // A directory's times move with every change inside it.
    if (outcome.empty() && !m.items.at(*r).directory) m.items.at(*r).times = t;
    return outcome;
  }

  // Names that meet again often (case variants, the private-use colon,
  // names a stream may not have), and pools from which a file gathers
  // hundreds of streams, Korean, outside the BMP, and of 255 units.
  std::u16string stream_name() {
    const std::u16string names[] = {u"s", u"S", u"meta", u"Meta", u"com.apple.FinderInfo",
                                    u"큰 스트림", u"x\xF03Ay", u"a:b", u"a/b"};
    switch (pick(4)) {
      case 0: case 1: return names[pick(9)];
      case 2: return u"x" + u16(std::to_string(pick(kStreamPool)));
      default: return pooled_stream_name(pick(kStreamPool / 8));
    }
  }
  static constexpr uint64_t kStreamPool = 400;
  // The k-th of a pool of names in other scripts, the same each time.
  static std::u16string pooled_stream_name(uint64_t k) {
    const std::u16string digits = u16(std::to_string(k));
    switch (k % 4) {
      case 0: return u"스트림 " + digits;
      case 1: return u"\xD83D\xDE00\xD840\xDC00 " + digits;
      case 2: return u"com.apple.metadata\xF03AkMDItem" + digits;
      default: {
        // 255 units: the digits, then Korean and surrogate pairs.
        std::u16string n = digits + u"-";
        for (size_t i = 0; n.size() < 255; ++i) {
          if (i % 3 == 2 && n.size() + 2 <= 255) n += u"\xD83D\xDE00";
          else n += char16_t(0xAC00 + (k * 31 + i) % 11172);
        }
        return n;
      }
    }
  }
  // From empty to 64 KiB, most of them small, as extended attributes are.
  uint64_t stream_size() {
    const uint64_t roll = pick(20);
    return roll < 2 ? 0 : roll < 8 ? 1 + pick(64) : roll < 15 ? 65 + pick(1000) : roll < 19 ? 1000 + pick(7000)
                                                                                            : 8000 + pick(57537);
  }
  std::string stream_value(uint64_t size) {
    std::string value;
    // Laid straight into the string: bursts make thousands of values of up
    // to 64 KiB, and a fuzz run spent a tenth of its time zeroing and
    // copying them.
    value.resize_and_overwrite(size, [&](char* p, size_t n) {
      fill_op_bytes(++counter, std::span(reinterpret_cast<uint8_t*>(p), n));
      return n;
    });
    return value;
  }

  // Called before each engine call of a step that makes several (a burst),
  // with the model as it stands then: the journal may commit between them.
  std::function<void(const NamespaceModel&)> before_call = {};

  // A file gathers dozens to hundreds of streams at once, or loses many of
  // them: its attributes move out to extension records and back.
  std::string stream_burst() {
    const auto r = any_item();
    if (!r) return "skip";
    const size_t had = m.items.at(*r).streams.size();
    if (had < 40 || (had < 300 && pick(3) != 0)) {
      for (uint64_t n = burst_least + pick(burst_spread); n > 0; --n) {
        const auto name = pick(3) ? u"m" + u16(std::to_string(pick(kStreamPool))) : pooled_stream_name(pick(kStreamPool));
        auto value = stream_value(stream_size());
        last = "burst set_stream " + m.path(*r) + ":" + u8(name) + " (" + std::to_string(value.size()) + " bytes, " +
               std::to_string(m.items.at(*r).streams.size()) + " streams)";
        if (before_call) before_call(m);
        auto got = retry_after_commit(v(), [&] {
          return v().set_stream(*r, u8(name), std::span(reinterpret_cast<const uint8_t*>(value.data()), value.size()), now);
        });
        auto outcome = expect(got, std::nullopt, true);
        if (!outcome.empty()) return outcome;
        m.set_stream(*r, name, std::move(value));
      }
      return "";
    }
    for (uint64_t n = 1 + pick(std::min<uint64_t>(had, burst_remove_most)); n > 0 && !m.items.at(*r).streams.empty();
         --n) {
      const auto& streams = m.items.at(*r).streams;
      const auto name = streams[pick(streams.size())].first;
      last = "burst remove_stream " + m.path(*r) + ":" + u8(name);
      if (before_call) before_call(m);
      auto got = retry_after_commit(v(), [&] { return v().remove_stream(*r, u8(name), now); });
      auto outcome = expect(got, std::nullopt);
      if (!outcome.empty()) return outcome;
      m.remove_stream(*r, name);
    }
    return "";
  }

  std::string set_stream() {
    const auto r = any_item();
    if (!r) return "skip";
    const auto name = stream_name();
    const uint64_t roll = pick(20);
    const uint64_t size = roll < 2 ? 0 : roll < 14 ? 1 + pick(200) : roll < 19 ? 500 + pick(4500) : 70000 + pick(1000);
    std::string value(size, '\0');
    for (auto& c : value) c = char(pick(256));
    last = "set_stream " + m.path(*r) + ":" + u8(name) + " (" + std::to_string(size) + " bytes)";
    std::optional<ErrorKind> want;
    if (name.find_first_of(u":/") != std::u16string::npos) want = ErrorKind::InvalidName;
    auto got = retry_after_commit(v(), [&] {
      return v().set_stream(*r, u8(name), std::span(reinterpret_cast<const uint8_t*>(value.data()), value.size()), now);
    });
    auto outcome = expect(got, want, true);
    if (outcome.empty()) m.set_stream(*r, name, value);
    return outcome;
  }

  std::string remove_stream() {
    const auto r = any_item();
    if (!r) return "skip";
    const auto name = stream_name();
    last = "remove_stream " + m.path(*r) + ":" + u8(name);
    std::optional<ErrorKind> want;
    if (!m.stream(*r, name)) want = ErrorKind::NotFound;
    auto got = retry_after_commit(v(), [&] { return v().remove_stream(*r, u8(name), now); });
    auto outcome = expect(got, want);
    if (outcome.empty()) m.remove_stream(*r, name);
    return outcome;
  }
};

}  // namespace ntfs_test
