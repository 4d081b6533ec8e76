// Directory index changes as the callers make them, for tests and fuzz
// targets: index entries for a name, insertion and removal each in its own
// savepoint (with the C interface's one commit and retry on NoSpace), and
// names of every kind a directory must hold.
//
//   ntfs_test::insert(v, dir, u"name", file);     // dir is the caller's copy, kept current
//   ntfs_test::remove(v, dir, u"name");
//   ntfs_test::NameMaker make(seed); make.next()  // ASCII, long, Korean, surrogate pairs
#pragma once

#include <random>
#include <stdexcept>
#include <string>

#include "format/filename.h"
#include "format/index_entry.h"
#include "volume/core/volume.h"

namespace ntfs_test {

// An entry naming `file` (a file reference; tools that read the index want
// a record in use behind every name, and hide records below 16).
inline std::vector<uint8_t> index_entry_for(const ntfs_core::record::FileRecord& dir,
                                            std::u16string_view name, uint64_t file) {
  auto key = ntfs_core::filename::build_file_name(dir.reference(), name, 0x20, 0x01D0000000000000);
  if (!key) throw std::invalid_argument("no valid file name: " + key.error().text());
  return ntfs_core::index::build_entry(file, *key, std::nullopt);
}

// Inserts and writes, as one all-or-nothing operation. On success `dir`
// holds the record as written.
inline ntfs_core::Status insert(ntfs_core::volume::Volume& v, ntfs_core::record::FileRecord& dir,
                                std::u16string_view name, uint64_t file = 0) {
  const auto entry = index_entry_for(dir, name, file ? file : dir.reference());
  auto once = [&]() -> ntfs_core::Status {
    auto sp = NTFS_TRY(v.savepoint());
    auto changed = dir;
    auto plan = NTFS_TRY(v.insert_name(changed, name, entry));
    NTFS_TRY_STATUS(v.apply_insert_plan(changed, plan));
    sp.keep();
    dir = std::move(changed);
    return {};
  };
  auto r = once();
  if (!r && r.error().kind() == ntfs_core::ErrorKind::NoSpace && v.has_uncommitted() && v.commit())
    r = once();
  return r;
}

// Removes and writes the directory record, as one all-or-nothing operation.
inline ntfs_core::Status remove(ntfs_core::volume::Volume& v, ntfs_core::record::FileRecord& dir,
                                std::u16string_view name) {
  auto once = [&]() -> ntfs_core::Status {
    auto sp = NTFS_TRY(v.savepoint());
    auto changed = dir;
    NTFS_TRY_STATUS(v.remove_name(changed, name));
    NTFS_TRY_STATUS(v.write_record(changed));
    sp.keep();
    dir = std::move(changed);
    return {};
  };
  auto r = once();
  if (!r && r.error().kind() == ntfs_core::ErrorKind::NoSpace && v.has_uncommitted() && v.commit())
    r = once();
  return r;
}

// Valid names of every kind: short ASCII, 255 units, Korean syllables,
// characters outside the basic plane (surrogate pairs), Latin with accents.
class NameMaker {
 public:
  explicit NameMaker(uint64_t seed) : rng_(seed) {}

  std::u16string next() {
    std::u16string name;
    const auto kind = pick(10);
    const size_t length = kind == 0 ? 255 : 1 + pick(kind < 5 ? 24 : 12);
    while (name.size() < length) {
      switch (kind) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4: name.push_back(char16_t(u"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.~ "[pick(67)])); break;
        case 5:
        case 6: name.push_back(char16_t(0xAC00 + pick(11172))); break;  // Hangul syllables
        case 7:
          if (name.size() + 2 > length) { name.push_back(u'x'); break; }
          name.push_back(char16_t(0xD83D));                      // U+1F600..U+1F64F
          name.push_back(char16_t(0xDE00 + pick(0x50)));
          break;
        case 8: name.push_back(char16_t(0x00C0 + pick(0x40))); break;  // Latin-1 letters
        default: name.push_back(char16_t(0x0400 + pick(0x60))); break;  // Cyrillic
      }
    }
    // No trailing full stop or space.
    if (name.back() == u'.' || name.back() == u' ') name.back() = u'z';
    return name;
  }

  // The same name with the case of its ASCII letters flipped.
  static std::u16string flip_case(std::u16string name) {
    for (auto& c : name) {
      if (c >= u'a' && c <= u'z') c = char16_t(c - 32);
      else if (c >= u'A' && c <= u'Z') c = char16_t(c + 32);
    }
    return name;
  }

  uint64_t pick(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }
  std::mt19937_64& rng() { return rng_; }

 private:
  std::mt19937_64 rng_;
};

}  // namespace ntfs_test
