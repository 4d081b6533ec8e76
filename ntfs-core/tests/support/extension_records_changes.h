// The changes a test makes on the volume ntfs-3g made with attributes in
// extension records (testdata/README.md, "extension-records"), written once
// for every road into the engine (the C interface, the FUSE host). On each
// of its special items (a directory whose index root, allocation and bitmap
// lie in extension records; files of 303 streams, 301 names, 250-unit names
// with an $EA, fragmented contents in five records; a directory of 40
// streams): a rename, creates in it, appends, truncations, streams set,
// replaced and removed (up to the 64 KiB Linux lets an extended attribute
// hold), names removed. Then every one of them goes.
//
// A driver makes each change and records it in its ExpectedTree:
//   create_file(path, bytes), append(path, bytes), truncate(path, size),
//   set_stream(path, name, bytes), remove_stream(path, name),
//   rename(from, to), remove(path), want() -> ExpectedTree&.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "peer_check.h"

namespace ntfs_test::extension_records {

inline constexpr const char* kVolume = "extension-records";

inline std::string long_name(char c, size_t units) { return std::string(units, c) + ".txt"; }
inline const std::string kX = "xattr/" + long_name('x', 246);
inline const std::string kY = "xattr/" + long_name('y', 246);
inline const std::string kZ = "xattr/" + long_name('z', 246);
inline const std::string kLinks = "links/one/original";

inline std::vector<uint8_t> bytes_of(size_t size, uint8_t seed) {
  std::vector<uint8_t> out(size);
  for (size_t i = 0; i < size; ++i) out[i] = uint8_t(seed + i * 131 / 7);
  return out;
}

// The items change_every_special_item leaves, whose attribute lists the
// peers are asked to show as the engine wrote them.
inline const std::vector<std::string> kChanged = {"grown/bigger",      "streams/many-renamed.txt",
                                                  "streams/directory", kLinks,
                                                  kZ,                  "frag/renamed.bin"};

template <class Driver>
void change_every_special_item(Driver& d) {
  const std::string big = "grown/big/", entry = "-entry-with-a-longish-name-abcdefghij";
  // The large directory: index root, allocation and bitmap in extension records.
  d.create_file(big + "새 파일 1", bytes_of(100, 1));
  d.create_file(big + "new file 2", {});
  d.create_file(big + "new file 3", bytes_of(5000, 3));
  d.rename(big + "00010" + entry, big + "00010-renamed");
  d.rename(big + "00011" + entry, "grown/moved out of big");
  d.remove(big + "00012" + entry);
  d.remove(big + "00014" + entry);
  d.append(big + "00015" + entry, bytes_of(2000, 4));
  d.truncate(big + "00000" + entry, 10);
  d.set_stream("grown/big", "note", bytes_of(300, 5));
  d.set_stream("grown/big", "gone", bytes_of(10, 6));
  d.remove_stream("grown/big", "gone");
  d.rename("grown/big", "grown/bigger");

  // 303 streams in 265 extension records; the name in one.
  const std::string many = "streams/many.txt";
  d.set_stream(many, "new-stream", bytes_of(3000, 7));
  d.set_stream(many, "large", bytes_of(100, 8));
  d.set_stream(many, "empty", bytes_of(65536, 9));
  for (const auto& [p, row] : std::map(d.want().rows()))
    if (p.starts_with(many + ":s0")) d.remove_stream(many, p.substr(many.size() + 1));
  d.append(many, bytes_of(5000, 10));
  d.truncate(many, 1000);
  d.rename(many, "streams/many-renamed.txt");

  // A directory whose index root and name lie in extension records.
  d.create_file("streams/dir/new entry", bytes_of(10, 11));
  d.remove("streams/dir/entry-05-abcde");
  d.rename("streams/dir/entry-06-abcdef", "streams/dir/entry-06-renamed");
  d.set_stream("streams/dir", "d40", bytes_of(500, 12));
  d.set_stream("streams/dir", "d01", bytes_of(7, 13));
  d.remove_stream("streams/dir", "d00");
  d.rename("streams/dir", "streams/directory");

  // 301 names, most in extension records.
  d.append(kLinks, bytes_of(3000, 14));
  d.truncate(kLinks, 4000);
  d.set_stream(kLinks, "on-links", bytes_of(200, 15));
  d.set_stream(kLinks, "gone", bytes_of(5, 16));
  d.remove_stream(kLinks, "gone");
  d.remove("links/two/" + std::string(251, 'L') + ".txt");
  std::string moved;
  for (const auto& [p, row] : d.want().rows())
    if (p.starts_with("links/three/") && row.kind == "file") moved = p;
  d.rename(moved, "links/one/renamed-link");
  d.create_file("links/one/new", bytes_of(1, 17));

  // Names of 250 units, one in an extension record, and an $EA.
  d.set_stream(kX, "com.apple.ResourceFork", bytes_of(1000, 18));
  d.remove_stream(kX, "com.apple.quarantine");
  d.set_stream(kX, "big", bytes_of(65536, 19));
  d.append(kX, bytes_of(100, 20));
  d.truncate(kX, 2000);
  d.rename(kX, kZ);

  // Contents in five records.
  const std::string frag = "frag/fragmented.bin";
  d.append(frag, bytes_of(10000, 21));
  d.truncate(frag, 3000000);
  d.append(frag, bytes_of(70000, 22));
  d.set_stream(frag, "s", bytes_of(100, 23));
  d.rename(frag, "frag/renamed.bin");
}

// Everything below a directory, the deepest first, then the directory.
template <class Driver>
void remove_tree(Driver& d, const std::string& path) {
  std::vector<std::string> below;
  for (const auto& [p, row] : d.want().rows())
    if (row.kind != "stream" && p.starts_with(path + "/")) below.push_back(p);
  std::stable_sort(below.begin(), below.end(), [](const std::string& a, const std::string& b) {
    return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
  });
  for (const auto& p : below) d.remove(p);
  d.remove(path);
}

// What change_every_special_item left, every name of it.
template <class Driver>
void remove_every_special_item(Driver& d) {
  remove_tree(d, "grown/bigger");
  d.remove("streams/many-renamed.txt");
  remove_tree(d, "streams/directory");
  const uint64_t record = d.want().find(kLinks)->mft;
  std::vector<std::string> names;
  for (const auto& [p, row] : d.want().rows())
    if (row.kind == "file" && row.mft == record) names.push_back(p);
  for (const auto& p : names) d.remove(p);
  d.remove(kZ);
  d.remove(kY);
  d.remove("frag/renamed.bin");
}

}  // namespace ntfs_test::extension_records
