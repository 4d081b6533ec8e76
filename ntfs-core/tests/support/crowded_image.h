// Fixture volumes that also hold what only other systems make: a file with
// many hard links in several directories, a file with a hundred and more
// named streams, and names of 255 UTF-16 units in Korean with surrogate
// pairs. ntfs-3g makes them on a copy of the journaled fixture.
//
//   const auto& image = ntfs_test::crowded_image("geom-512-4k");   // cached per name
//   ntfs_test::kCrowdedLinked ... the paths below, from the root
//
// Empty when the image, the tools or FUSE are missing, or ntfs-3g failed.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "ntfs_tools.h"
#include "writable_volume.h"

namespace ntfs_test {

// A name of `length` UTF-16 units after `prefix`: Korean syllables, Latin
// letters and characters outside the BMP (surrogate pairs, never split),
// the same for the same seed.
inline std::u16string mixed_name(const std::u16string& prefix, size_t length, uint64_t seed) {
  std::u16string n = prefix;
  for (uint64_t i = seed * 7 + 3; n.size() < length; i = i * 6364136223846793005ull + 1442695040888963407ull) {
    const uint64_t x = i >> 33;
    if (x % 4 == 0 && n.size() + 2 <= length) {
      const char32_t c = char32_t(0x1F600 + x % 64 - 0x10000);
      n += char16_t(0xD800 + (c >> 10));
      n += char16_t(0xDC00 + (c & 0x3FF));
    } else if (x % 4 == 1) {
      n += char16_t(u'a' + x % 26);
    } else {
      n += char16_t(0xAC00 + x % 11172);
    }
  }
  return n;
}

inline constexpr size_t kCrowdedLinks = 90;  // names of room/a/linked
inline constexpr size_t kCrowdedStreams = 120;  // named streams of room/streams.txt
inline constexpr const char* kCrowdedLinked = "room/a/linked";
inline constexpr const char* kCrowdedStreamy = "room/streams.txt";

// The name of the i-th link of room/a/linked and its directory (a, b or c).
inline std::pair<std::string, std::string> crowded_link(size_t i) {
  const std::string dir = std::string(1, char('a' + i % 3));
  if (i == 0) return {dir, "linked"};
  if (i % 30 == 15) return {dir, ntfs_core::bytes::utf16_to_utf8(mixed_name(u"link-" + ntfs_core::bytes::utf8_to_utf16(std::to_string(i)).value() + u"-", 255, i))};
  if (i % 7 == 0) return {dir, "링크-" + std::to_string(i)};
  return {dir, "name-" + std::to_string(i) + "-" + std::string(i % 40, 'x')};
}

// The directory and file of 255-unit names under room/.
inline std::string crowded_long_directory() { return ntfs_core::bytes::utf16_to_utf8(mixed_name(u"dir-", 255, 1)); }
inline std::string crowded_long_file() { return ntfs_core::bytes::utf16_to_utf8(mixed_name(u"file-", 254, 2) + u"t"); }

inline std::string crowded_script() {
  // Single-quoted shell words: no name here holds a quote.
  auto q = [](const std::string& w) { return "'" + w + "'"; };
  // `size` bytes of text that name the stream, in one command.
  auto fill = [](const std::string& label, uint64_t size) {
    return "yes " + label + " | head -c " + std::to_string(size);
  };
  std::string s = "set -e; cd \"$MNT\"; mkdir -p room/a room/b room/c; ";
  s += fill("linked", 5000) + " > room/a/linked; ";
  for (size_t i = 1; i < kCrowdedLinks; ++i) {
    const auto [dir, name] = crowded_link(i);
    s += "ln room/a/linked " + q("room/" + dir + "/" + name) + "; ";
  }
  s += "echo pair > room/a/pair; ln room/a/pair room/b/pair-too; ";
  s += fill("streamy", 3000) + " > " + kCrowdedStreamy + "; ";
  for (size_t i = 0; i < kCrowdedStreams; ++i) {
    const uint64_t size = i == 60 ? 65536 : i * 37 % 4000;
    s += fill("s" + std::to_string(i), size) + " > " + q(std::string(kCrowdedStreamy) + ":s" + std::to_string(i)) + "; ";
  }
  const std::string dir = "room/" + crowded_long_directory();
  s += "mkdir " + q(dir) + "; ";
  for (int i = 0; i < 3; ++i) s += fill("inner", 100 * i) + " > " + q(dir + "/inner-" + std::to_string(i)) + "; ";
  const std::string file = "room/" + crowded_long_file();
  s += fill("long", 7000) + " > " + q(file) + "; ";
  for (int i = 0; i < 5; ++i) s += fill("ls", 40 * i) + " > " + q(file + ":stream-" + std::to_string(i)) + "; ";
  return s;
}

inline const std::vector<uint8_t>& crowded_image(std::string_view name) {
  static std::mutex lock;
  static std::map<std::string, std::vector<uint8_t>> made;
  const auto& journaled = journaled_image(name);
  std::lock_guard guard(lock);
  auto it = made.find(std::string(name));
  if (it != made.end()) return it->second;
  std::vector<uint8_t> image;
  if (!journaled.empty() && fuse_present()) {
    TempImage file(journaled);
    auto r = with_ntfs3g_mount(file.path(), crowded_script(), false, "streams_interface=windows");
    if (r.status == 0) image = file.read();
    else std::fprintf(stderr, "crowded image of %s: %s\n", std::string(name).c_str(), r.output.substr(0, 2000).c_str());
  }
  return made.emplace(std::string(name), std::move(image)).first->second;
}

}  // namespace ntfs_test
