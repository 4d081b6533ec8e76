// Fixture volumes opened for writing, with a journal file made by ntfscp and
// attached the way the engine attaches it (found in the root, layout checked).
//
//   auto image = ntfs_test::journaled_image("geom-512-4k");   // cached per name
//   auto m = ntfs_test::open_memory(image);
//   ASSERT_TRUE(ntfs_test::enable_for_writing(*m->volume, /*journal=*/true));
//
//   auto s = ntfs_test::open_session<ntfs_test::MemoryDevice>("geom-512-4k");
//   REQUIRE_VOLUME(s);   // skips when the image or the tools are missing (fails under CI)
//   s->volume->...       // writes enabled, journal attached, session open, all committed
//
// The journal file is 256 KiB, the smallest the engine makes.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "ntfs_tools.h"
#include "volume/core/volume.h"

namespace ntfs_test {

inline constexpr uint64_t kTestJournalSize = 262144;
inline constexpr uint64_t kTestJournalGeneration = 0x1234;

// The fixture image with a journal file; empty when the image or the tools
// are missing. Made once per name and size.
inline const std::vector<uint8_t>& journaled_image(std::string_view name,
                                                   uint64_t size = kTestJournalSize) {
  static std::mutex lock;
  static std::map<std::pair<std::string, uint64_t>, std::vector<uint8_t>> made;
  std::lock_guard guard(lock);
  auto key = std::pair(std::string(name), size);
  auto it = made.find(key);
  if (it == made.end()) {
    auto image = read_image(name);
    it = made.emplace(key, image.empty() ? image : with_journal_file(image, size)).first;
  }
  return it->second;
}

// Passes the write check and, when asked, attaches the journal file.
inline ntfs_core::Status enable_for_writing(ntfs_core::volume::Volume& v, bool journal,
                                            uint64_t generation = kTestJournalGeneration) {
  NTFS_TRY_STATUS(v.enable_writes());
  if (!journal) return {};
  auto file = v.find_journal_file();
  if (!file) return ntfs_core::fail(ntfs_core::Error::not_found());
  return v.attach_journal(file->record, generation);
}

// Opens `name` (with its journal file) over a new Device, enables writes,
// attaches the journal when asked, and opens the write session with one
// committed record write, so that later device traffic belongs to the caller.
// A missing image or missing tools give Device 2 (ENOENT).
template <class Device>
ntfs_core::Result<Mounted<Device>> open_session_on(const std::vector<uint8_t>& image,
                                                  bool journal = true) {
  if (image.empty()) return ntfs_core::fail(ntfs_core::Error::device(ENOENT));
  auto m = NTFS_TRY(mount(std::make_unique<Device>(image)));
  auto& v = *m.volume;
  NTFS_TRY_STATUS(enable_for_writing(v, journal));
  NTFS_TRY_STATUS(v.write_record(NTFS_TRY(v.read_record(ntfs_core::volume::kRootRecord))));
  NTFS_TRY_STATUS(v.commit());
  return m;
}

template <class Device>
ntfs_core::Result<Mounted<Device>> open_session(std::string_view name, bool journal = true) {
  return open_session_on<Device>(journaled_image(name), journal);
}

// A fresh volume of `bytes` made by mkntfs (4 KiB clusters) with a journal
// file of `journal` bytes (none for 0), for sizes the fixtures do not have;
// empty when the tools are missing.
inline std::vector<uint8_t> fresh_image(uint64_t bytes, uint64_t journal = kTestJournalSize) {
  if (!on_path("mkntfs")) return {};
  TempImage file({});
  if (run_tool("truncate -s " + std::to_string(bytes) + " " + file.path() +
               " && mkntfs -F -Q -q -c 4096 " + file.path()).status != 0)
    return {};
  return journal ? with_journal_file(file.read(), journal) : file.read();
}

// The fixture volume of each geometry, and a test name made from one.
inline const auto kGeometries =
    ::testing::Values("geom-512-512", "geom-512-4k", "geom-4k-4k", "geom-64k");
inline std::string geometry_name(const ::testing::TestParamInfo<const char*>& info) {
  std::string n = info.param;
  for (char& c : n)
    if (c == '-') c = '_';
  return n;
}

inline bool is_missing(const ntfs_core::Error& e) {
  return e.kind() == ntfs_core::ErrorKind::Device && e.number() == ENOENT;
}

}  // namespace ntfs_test

// Skips a test whose image or tools are missing (fails it under CI); fails it
// on any other error.
#define REQUIRE_VOLUME(m)                                                          \
  do {                                                                             \
    if (!(m) && ntfs_test::is_missing((m).error())) {                              \
      if (ntfs_test::running_under_ci()) FAIL() << "fixture or ntfs-3g tools missing"; \
      GTEST_SKIP() << "fixture or ntfs-3g tools missing";                          \
    }                                                                              \
    ASSERT_TRUE(m) << (m).error().text();                                          \
  } while (0)
