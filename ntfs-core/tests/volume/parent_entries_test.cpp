// The copies of a file's times and sizes in its parents' index keys while a
// journal is attached: refreshed once per record before the commit, on the
// device after it, answered from the record by a listing before it, and
// refreshed from whatever became of a record after its change.
#include <gtest/gtest.h>

#include <functional>

#include "base/bytes.h"
#include "fixture.h"
#include "synthetic_volume.h"
#include "writable_volume.h"

namespace {

using namespace ntfs_core;
using namespace ntfs_core::volume;
using ntfs_test::ok;

constexpr const char* kVolume = "geom-512-4k";
constexpr uint64_t kMany = 72;  // a directory of 300 files: its keys lie in blocks
constexpr uint64_t kNow = 0x01DA'1111'2222'3333ull;

using Session = ntfs_test::Mounted<ntfs_test::MemoryDevice>;

#define REQUIRE_FIXTURE()                                                      \
  do {                                                                         \
    if (ntfs_test::journaled_image(kVolume).empty()) {                         \
      if (ntfs_test::running_under_ci()) FAIL() << "fixture or tools missing"; \
      GTEST_SKIP() << "fixture or tools missing";                              \
    }                                                                          \
  } while (0)

Session session() { return ok(ntfs_test::open_session<ntfs_test::MemoryDevice>(kVolume)); }

uint64_t record_of(Volume& v, uint64_t directory, const char* name) {
  const auto found = ok(v.find_entry(ok(v.read_record(directory)), name));
  return found ? found->record : 0;
}

// The key of `name` in `directory` as the device holds it, read by a second
// mount of the device's bytes.
filename::FileName device_key(Session& s, uint64_t directory, const char* name) {
  auto again = ok(ntfs_test::open_memory(s.device->image(), false));
  const auto found = ok(again.volume->find_entry(ok(again.volume->read_record(directory)), name));
  if (!found) throw std::runtime_error("no entry on the device");
  return found->file_name;
}

// A key copies the record's times and sizes.
void expect_copies(const filename::FileName& key, const Stat& truth) {
  EXPECT_EQ(key.data_size, truth.size);
  EXPECT_EQ(key.allocated_size, truth.allocated_size);
  EXPECT_EQ(key.created, truth.created);
  EXPECT_EQ(key.modified, truth.modified);
  EXPECT_EQ(key.mft_changed, truth.changed);
  EXPECT_EQ(key.accessed, truth.accessed);
}

// Whether the journal holds staged bytes of any block of the directory's index.
bool index_staged(Volume& v, uint64_t directory) {
  const auto index = ok(v.index_root(ok(v.read_record(directory))));
  if (!index.allocation) throw std::runtime_error("the directory's keys lie in its record");
  const auto* nr = index.allocation->non_resident();
  const auto pieces = ok(v.map_runs(nr->runs, 0, nr->data_size));
  for (const auto& piece : pieces)
    if (piece.device && v.writing.journal->pending().overlaps(*piece.device, piece.length)) return true;
  return false;
}

TEST(ParentEntries, AChangeReachesItsKeyAtTheCommitAndAListingBeforeIt) {
  REQUIRE_FIXTURE();
  struct Case {
    const char* name;
    std::function<Status(Volume&, uint64_t)> change;
  };
  const std::vector<uint8_t> data(5000, 0x5A);
  const std::vector<Case> cases = {
      {"entry-010.txt", [&](Volume& v, uint64_t f) { return v.write_file(f, 0, data, kNow); }},
      {"entry-011.txt", [&](Volume& v, uint64_t f) { return v.set_size(f, 70000, kNow); }},
      {"entry-012.txt", [&](Volume& v, uint64_t f) { return v.set_times(f, 7, 8, 9, kNow); }},
      // Streams enough for an attribute list over extension records; the
      // refresh looks among the list's entries for the names and contents.
      {"entry-013.txt",
       [&](Volume& v, uint64_t f) -> Status {
         for (int i = 0; i < 60; ++i)
           NTFS_TRY_STATUS(v.set_stream(f, "stream-" + std::to_string(i), std::vector<uint8_t>(100, 7), kNow));
         if (!ok(ok(v.read_record(f)).find(attribute::kTypeAttributeList, "")))
           return fail(Error::not_found());
         return v.write_file(f, 0, data, kNow);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = session();
    Volume& v = *s.volume;
    const uint64_t file = record_of(v, kMany, c.name);
    ASSERT_TRUE(c.change(v, file));
    const auto truth = ok(v.stat(ok(v.read_record(file))));
    // Nothing of the key is staged yet; a listing answers from the record.
    EXPECT_FALSE(index_staged(v, kMany));
    const auto listing = ok(v.list_directory(ok(v.read_record(kMany))));
    const auto listed = std::find_if(listing.begin(), listing.end(),
                                     [&](const IndexedName& e) { return e.record == file; });
    ASSERT_NE(listed, listing.end());
    expect_copies(listed->file_name, truth);

    ASSERT_TRUE(v.commit());
    expect_copies(device_key(s, kMany, c.name), truth);
  }
}

// A sync journals without bringing anything home: the journal record alone
// carries the refreshed key through a power cut.
TEST(ParentEntries, TheKeyRidesInTheSameJournalRecordAsTheChange) {
  REQUIRE_FIXTURE();
  auto s = session();
  Volume& v = *s.volume;
  const uint64_t file = record_of(v, kMany, "entry-040.txt");
  ASSERT_TRUE(v.write_file(file, 0, std::vector<uint8_t>(2500, 3), kNow));
  const auto truth = ok(v.stat(ok(v.read_record(file))));
  ASSERT_TRUE(v.sync());
  auto crashed = ok(ntfs_test::open_memory(s.device->image()));
  ASSERT_TRUE(crashed.volume->recover());
  const auto found = ok(crashed.volume->find_entry(ok(crashed.volume->read_record(kMany)), "entry-040.txt"));
  ASSERT_TRUE(found);
  expect_copies(found->file_name, truth);
}

TEST(ParentEntries, ManyChangesBetweenCommitsMarkEachRecordOnce) {
  REQUIRE_FIXTURE();
  // A journal whose eighth holds the reserve of every mark below.
  auto s = ok(ntfs_test::open_session_on<ntfs_test::MemoryDevice>(
      ntfs_test::journaled_image(kVolume, 1 << 20)));
  Volume& v = *s.volume;
  // Twenty writes to each of ten files, then fifty creates in their directory
  // (which change its times, a key in the root's index).
  for (int round = 0; round < 20; ++round)
    for (uint64_t f = 73; f < 83; ++f)
      ASSERT_TRUE(v.write_file(f, uint64_t(round) * 100, std::vector<uint8_t>(100, uint8_t(round)), kNow));
  EXPECT_EQ(v.writing.stale_entries.count(), 10u);
  EXPECT_FALSE(index_staged(v, kMany));
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(v.create(kMany, "new-" + std::to_string(i), NodeKind::File, kNow + uint64_t(i)));
  EXPECT_EQ(v.writing.stale_entries.count(), 11u);
  EXPECT_FALSE(index_staged(v, kRootRecord));

  ASSERT_TRUE(v.commit());
  EXPECT_EQ(v.writing.stale_entries.count(), 0u);
  for (uint64_t f = 73; f < 83; ++f) {
    const auto name = ok(v.first_file_name(ok(v.read_record(f))));
    std::string utf8;
    bytes::utf16_to_utf8(name.name, utf8);
    expect_copies(device_key(s, kMany, utf8.c_str()), ok(v.stat(ok(v.read_record(f)))));
  }
  expect_copies(device_key(s, kRootRecord, "many"), ok(v.stat(ok(v.read_record(kMany)))));
}

TEST(ParentEntries, ARecordRemovedRenamedOrReusedSinceItsChangeCommits) {
  REQUIRE_FIXTURE();
  struct Case {
    const char* trace;
    // After the write to entry-030.txt: what happens to it, and the name (in
    // the directory) whose key must then copy its record.
    std::function<Status(Volume&, uint64_t)> then;
    uint64_t directory;
    const char* survivor;
    bool reuses = false;  // the survivor has the written file's record
  };
  const std::vector<Case> cases = {
      {"removed, its record reused",
       [](Volume& v, uint64_t file) -> Status {
         NTFS_TRY_STATUS(v.remove(kMany, "entry-030.txt", kNow));
         // New files take the lowest free records: the last one takes the file's.
         for (int i = 0; i < 200; ++i) {
           const uint64_t made = NTFS_TRY(v.create(kRootRecord, "fill-" + std::to_string(i), NodeKind::File, kNow));
           if (made == file) return v.rename(kRootRecord, "fill-" + std::to_string(i), kMany, "reused.txt", kNow);
         }
         return fail(Error::not_found());
       },
       kMany, "reused.txt", true},
      {"removed, its record free", [](Volume& v, uint64_t) { return v.remove(kMany, "entry-030.txt", kNow); },
       kRootRecord, "many"},
      {"renamed into the root",
       [](Volume& v, uint64_t) { return v.rename(kMany, "entry-030.txt", kRootRecord, "moved.txt", kNow); },
       kRootRecord, "moved.txt"},
      {"renamed in place",
       [](Volume& v, uint64_t) { return v.rename(kMany, "entry-030.txt", kMany, "zz-last.txt", kNow); },
       kMany, "zz-last.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trace);
    auto s = session();
    Volume& v = *s.volume;
    const uint64_t file = record_of(v, kMany, "entry-030.txt");
    ASSERT_TRUE(v.write_file(file, 0, std::vector<uint8_t>(3000, 1), kNow));
    ASSERT_TRUE(c.then(v, file));
    ASSERT_TRUE(v.commit());
    const uint64_t survivor = record_of(v, c.directory, c.survivor);
    if (c.reuses) {
      EXPECT_EQ(survivor, file);
    }
    expect_copies(device_key(s, c.directory, c.survivor), ok(v.stat(ok(v.read_record(survivor)))));
    const auto checked = v.check();
    ASSERT_TRUE(checked) << checked.error().text();
    EXPECT_TRUE(checked->first.is_clean()) << testing::PrintToString(checked->first.problems);
  }
}


// A refresh that runs out of journal room after staging one of its blocks
// takes that block back: the pending set is as it was, the marks stay.
TEST(ParentEntries, ARefreshThatRunsOutOfRoomTakesBackWhatItStaged) {
  REQUIRE_FIXTURE();
  auto s = session();
  Volume& v = *s.volume;
  ASSERT_TRUE(v.commit());
  // Two files far apart in the directory: their keys lie in two blocks.
  for (const char* name : {"entry-005.txt", "entry-295.txt"})
    ASSERT_TRUE(v.write_file(record_of(v, kMany, name), 0, std::vector<uint8_t>(100, 7), kNow));
  ASSERT_EQ(v.writing.stale_entries.count(), 2u);
  // Filler staged straight into the journal (never committed: the session
  // is dropped) until one block still fits and two do not.
  auto& journal = *v.writing.journal;
  const std::vector<uint8_t> filler(64, 0xEE);
  uint64_t at = uint64_t(1) << 20;
  while (journal.has_room(2 * 4096)) {
    journal.insert(at, filler);
    at += 2 * filler.size();  // apart: each its own entry
  }
  ASSERT_TRUE(journal.has_room(4096 + 64));
  const uint64_t bytes = journal.pending().bytes();
  const size_t count = journal.pending().count();
  const auto refreshed = v.refresh_stale_entries();
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().kind(), ErrorKind::NoSpace);
  EXPECT_EQ(journal.pending().bytes(), bytes);
  EXPECT_EQ(journal.pending().count(), count);
  EXPECT_EQ(v.writing.stale_entries.count(), 2u);
}

}  // namespace
