// MFT record allocation on real volumes: what a free record is handed out
// with, read errors, record bits, and $MFT growth on every geometry checked
// with ntfscat, ntfsfix and an ntfs-3g mount, up to the record bitmap's own
// stream moving to another cluster.
#include <gtest/gtest.h>

#include <set>

#include "base/bytes.h"
#include "fixture.h"
#include "volume_access.h"
#include "volume_patch.h"
#include "volume_state.h"
#include "writable_volume.h"

namespace {

using namespace ntfs_core;
using namespace ntfs_core::volume;
using attribute::kTypeData;
using attribute::kTypeFileName;
using ntfs_test::capture;
using ntfs_test::is_error;
using record::FileRecord;

constexpr const char* kVolume = "geom-512-4k";

uint64_t mft_offset(Volume& v, uint64_t n) {
  return v.boot().mft_lcn * v.cluster_size() + n * v.record_size();
}

// A record image for `n` as the device would hold it.
std::vector<uint8_t> record_image(Volume& v, uint64_t n, uint16_t sequence, bool in_use) {
  auto r = FileRecord::create(v.record_size(), n, sequence, false, {});
  if (!in_use) r->data[record::kFlagsOffset] &= uint8_t(~record::kFlagInUse);
  return *r->to_disk();
}

// The free record that the fixture hands out, given what its bytes hold.
TEST(FindFreeRecord, SequenceNumberFromTheFreeRecord) {
  const auto& image = ntfs_test::journaled_image(kVolume);
  if (image.empty()) GTEST_SKIP() << "fixture or ntfs-3g tools missing";
  auto probe = ntfs_test::open_memory(image);
  ASSERT_TRUE(probe);
  const auto first = probe->volume->find_free_record();
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_GE(first->number, kFirstUserRecord);
  // Every record of a fixture is within the first 64 KiB of a contiguous $MFT.
  ASSERT_LT(mft_offset(*probe->volume, first->number + 1), probe->volume->boot().mft_lcn *
                                                                  probe->volume->cluster_size() +
                                                              probe->volume->mft_size());
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    Result<FreeRecord> expected;
  };
  Volume& pv = *probe->volume;
  const std::vector<Case> cases = {
      {"stored 7", record_image(pv, first->number, 7, false), FreeRecord{first->number, 7}},
      {"stored 0", record_image(pv, first->number, 0, false), FreeRecord{first->number, 1}},
      {"never written", std::vector<uint8_t>(pv.record_size(), 0), FreeRecord{first->number, 1}},
      {"in use", record_image(pv, first->number, 3, true), corrupt(kMftBitmapDisagrees)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto patched = image;
    std::copy(c.bytes.begin(), c.bytes.end(), patched.begin() + ptrdiff_t(mft_offset(pv, first->number)));
    auto m = ntfs_test::open_memory(patched);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->volume->find_free_record(), c.expected);
  }
}

// A record that cannot be read is an error, never a free record.
TEST(FindFreeRecord, ReadErrorIsReturned) {
  const auto& image = ntfs_test::journaled_image(kVolume);
  if (image.empty()) GTEST_SKIP() << "fixture or ntfs-3g tools missing";
  auto probe = ntfs_test::open_memory(image);
  const auto first = probe->volume->find_free_record();
  ASSERT_TRUE(first);
  auto m = ntfs_test::mount(std::make_unique<ntfs_test::UnreadableRange>(image));
  ASSERT_TRUE(m);
  m->device->from = mft_offset(*m->volume, first->number);
  m->device->to = m->device->from + m->volume->record_size();
  EXPECT_TRUE(is_error(m->volume->find_free_record(), ErrorKind::Device));
}

TEST(SetRecordBit, WritesTheBitAndKeepsTheCopy) {
  auto m = ntfs_test::open_session<ntfs_test::MemoryDevice>(kVolume);
  REQUIRE_VOLUME(m);
  Volume& v = *m->volume;
  auto free = v.find_free_record();
  ASSERT_TRUE(free);
  ASSERT_TRUE(v.set_record_bit(free->number, true));
  auto next = v.find_free_record();
  ASSERT_TRUE(next);
  EXPECT_GT(next->number, free->number);
  // A byte beyond the copy is read from disk and the copy stays as it is.
  {
    std::lock_guard lock(v.mft_bitmap.lock);
    v.mft_bitmap.bits->resize(1);
  }
  ASSERT_TRUE(v.set_record_bit(free->number + 1, true));
  EXPECT_EQ(v.mft_bitmap.bits->size(), 1u);
  ASSERT_TRUE(v.mark_clean());
  auto remounted = ntfs_test::open_memory(m->device->image());
  auto after = remounted->volume->find_free_record();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->number, free->number + 2);
  ASSERT_TRUE(remounted->volume->enable_writes());
  ASSERT_TRUE(remounted->volume->set_record_bit(free->number, false));
  EXPECT_EQ(remounted->volume->find_free_record()->number, free->number);
}

TEST(FindFreeRecord, RecordFreedBelowEarlierFindsIsFoundAgain) {
  // The search skips the full bytes earlier searches passed; a bit cleared
  // there, directly or by undoing a savepoint, is found again.
  auto m = ntfs_test::open_session<ntfs_test::MemoryDevice>(kVolume);
  REQUIRE_VOLUME(m);
  Volume& v = *m->volume;
  std::vector<uint64_t> taken;
  for (int i = 0; i < 20; ++i) {
    auto free = v.find_free_record();
    ASSERT_TRUE(free) << i << " " << free.error().text();
    ASSERT_TRUE(v.set_record_bit(free->number, true));
    taken.push_back(free->number);
  }
  const uint64_t next = v.find_free_record()->number;
  EXPECT_GT(next, taken.back());
  const uint64_t low = taken[2];
  ASSERT_TRUE(v.set_record_bit(low, false));
  EXPECT_EQ(v.find_free_record()->number, low);
  {
    auto sp = v.savepoint();
    ASSERT_TRUE(sp);
    ASSERT_TRUE(v.set_record_bit(low, true));
    EXPECT_EQ(v.find_free_record()->number, next);
  }
  EXPECT_EQ(v.find_free_record()->number, low);
  ASSERT_TRUE(v.set_record_bit(low, true));
  {
    auto sp = v.savepoint();
    ASSERT_TRUE(sp);
    ASSERT_TRUE(v.set_record_bit(next, true));
    EXPECT_GT(v.find_free_record()->number, next);
  }
  EXPECT_EQ(v.find_free_record()->number, next);
}

TEST(GrowMft, AttributeListIsRefusedAndNothingChanges) {
  auto m = ntfs_test::open_session<ntfs_test::MemoryDevice>("mft-attrlist");
  REQUIRE_VOLUME(m);
  Volume& v = *m->volume;
  const auto before = capture(v);
  EXPECT_TRUE(is_error(v.grow_mft(), ErrorKind::Unsupported, kMftGrowthWithAttributeList));
  EXPECT_EQ(capture(v), before);
  EXPECT_FALSE(v.has_uncommitted());
}

// After a growth the records of the old last chunk and the new space read as
// the device holds them, not as a cached short chunk had them.
TEST(GrowMft, NewRecordsReadAfterGrowth) {
  auto m = ntfs_test::open_session<ntfs_test::MemoryDevice>(kVolume);
  REQUIRE_VOLUME(m);
  Volume& v = *m->volume;
  const uint64_t old_count = v.record_count();
  (void)v.read_record(old_count - 1);
  (void)v.read_record(old_count - 1);  // a second miss keeps the chunk
  EXPECT_TRUE(is_error(v.read_record(old_count), ErrorKind::NotFound));
  ASSERT_TRUE(v.grow_mft());
  EXPECT_EQ(v.record_count(), old_count + 262144 / v.record_size());
  for (uint64_t n : {old_count, old_count + 1, v.record_count() - 1})
    EXPECT_TRUE(is_error(v.read_record(n), ErrorKind::Corrupt, record::kFileRecordSignature)) << n;
}

// Claims records until $MFT has grown three times: every claimed record has
// its bit, the new clusters are in use in $Bitmap, and ntfs-3g reads the
// volume with every old file.
class Growth : public testing::TestWithParam<const char*> {};

TEST_P(Growth, ThreeGrowthsCheckedByNtfs3g) {
  auto m = ntfs_test::open_session<ntfs_test::MemoryDevice>(GetParam());
  REQUIRE_VOLUME(m);
  if (!ntfs_test::ntfs_tools_present()) GTEST_SKIP() << "ntfs-3g tools missing";
  Volume& v = *m->volume;
  const uint64_t old_size = v.mft_size();
  std::set<uint64_t> claimed;
  unsigned growths = 0;
  while (growths < 3) {
    const uint64_t size = v.mft_size();
    auto made = ntfs_test::run_changing(v, [&]() -> Result<FreeRecord> {
      auto sp = NTFS_TRY(v.savepoint());
      auto free = NTFS_TRY(v.allocate_record());
      NTFS_TRY_STATUS(v.set_record_bit(free.number, true));
      auto r = NTFS_TRY(FileRecord::create(v.record_size(), free.number, free.sequence, false, {}));
      NTFS_TRY_STATUS(v.write_record(r));
      sp.keep();
      return free;
    });
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_GE(made->sequence, 1u);
    EXPECT_TRUE(claimed.insert(made->number).second);
    if (v.mft_size() != size) ++growths;
  }
  const uint64_t cs = v.cluster_size();
  EXPECT_EQ(v.mft_size(), old_size + 3 * std::max<uint64_t>(262144, cs));
  ASSERT_TRUE(v.mark_clean());

  auto remounted = ntfs_test::open_memory(m->device->image());
  ASSERT_TRUE(remounted);
  Volume& r = *remounted->volume;
  EXPECT_EQ(r.mft_size(), v.mft_size());
  // The record bitmap: the fixture's bits plus exactly the claimed ones.
  auto original = ntfs_test::open_memory(ntfs_test::journaled_image(GetParam()));
  auto old_bits = original->volume->read_whole(*original->volume->mft_bitmap_stream(), 1 << 26, "");
  auto new_bits = r.read_whole(*r.mft_bitmap_stream(), 1 << 26, "");
  ASSERT_TRUE(old_bits && new_bits);
  for (uint64_t n = 0; n < uint64_t(new_bits->size()) * 8; ++n) {
    const bool was = n / 8 < old_bits->size() && ((*old_bits)[n / 8] >> (n % 8) & 1);
    const bool is = (*new_bits)[n / 8] >> (n % 8) & 1;
    ASSERT_EQ(is, was || claimed.contains(n)) << "record " << n;
  }
  // $MFT's clusters are all in use on disk.
  ASSERT_TRUE(r.with_allocator([&](allocator::Allocator& a, const RunList&) -> Status {
    for (const auto& run : *r.clone_mft_runs())
      for (uint64_t c = 0; c < run.length; ++c)
        if (!a.is_used(uint64_t(*run.lcn) + c)) return corrupt("free $MFT cluster");
    return {};
  }));

  ntfs_test::TempImage file(m->device->image());
  auto cat = ntfs_test::run_tool("ntfscat " + file.path() + " '$MFT' | wc -c");
  EXPECT_EQ(std::stoull(cat.output), v.mft_size()) << cat.output;
  auto fix = ntfs_test::run_tool("ntfsfix -n " + file.path());
  EXPECT_EQ(fix.status, 0) << fix.output;
  auto list = ntfs_test::run_tool("ntfsls -R " + file.path() + " | wc -l");
  EXPECT_GT(std::stoull(list.output), 0u) << list.output;
  if (ntfs_test::fuse_present()) {
    auto read = ntfs_test::with_ntfs3g_mount(
        file.path(), "find \"$MNT\" -type f -exec cat {} + > /dev/null && touch \"$MNT/after-growth\"");
    EXPECT_EQ(read.status, 0) << read.output;
  }
}

INSTANTIATE_TEST_SUITE_P(Geometries, Growth,
                         ntfs_test::kGeometries, ntfs_test::geometry_name);

// The runs of the $MFT's $BITMAP stream as record 0 names them.
RunList record_bitmap_runs(Volume& v) {
  auto stream = v.mft_bitmap_stream();
  return stream && stream->non_resident() ? stream->non_resident()->runs : RunList{};
}

// Files created one by one, with the journal and commits between them, until
// $MFT has grown so far that the stream of its record bitmap needs another
// cluster: its runs change, and the runs kept with the bitmap copy must follow.
// The first create that moves them is rolled back once (they must come back
// as they were) and made again. Every file is then found, each record's bit
// on the device says whether it is in use, and ntfs-3g agrees after a remount.
TEST(GrowMft, RecordBitmapStreamMovesUnderCreatesAndARollback) {
  constexpr const char* kSmallClusters = "geom-512-512";
  constexpr uint64_t kNow = 133444555666777888ull;
  constexpr unsigned kCreatesAfterMove = 300;  // past a whole growth of records
  auto m = ntfs_test::open_session<ntfs_test::MemoryDevice>(kSmallClusters);
  REQUIRE_VOLUME(m);
  Volume& v = *m->volume;
  auto dir = v.create(kRootRecord, "grown", NodeKind::Directory, kNow);
  ASSERT_TRUE(dir) << dir.error().text();
  const RunList first_runs = record_bitmap_runs(v);
  ASSERT_FALSE(first_runs.empty());

  auto create = [&](const std::string& name) {
    return ntfs_test::run_changing(v, [&] { return v.create(*dir, name, NodeKind::File, kNow); });
  };
  std::vector<std::string> names;
  bool rolled_back = false;
  unsigned after_move = 0;
  for (unsigned i = 0; after_move < kCreatesAfterMove; ++i) {
    ASSERT_LT(i, 20000u) << "the record bitmap stream never moved";
    const std::string name = "f" + std::to_string(i);
    const RunList before = record_bitmap_runs(v);
    const bool grows = [&] {
      auto free = v.find_free_record();
      return !free && free.error().kind() == ErrorKind::NoSpace;
    }();
    if (grows && !rolled_back) {
      // The create alone in its own outer savepoint, so no commit falls inside it.
      ASSERT_TRUE(v.commit());
      auto sp = v.savepoint();
      ASSERT_TRUE(sp);
      ASSERT_TRUE(v.create(*dir, name, NodeKind::File, kNow));
      if (record_bitmap_runs(v) != before) {
        ASSERT_TRUE(sp->rollback());
        rolled_back = true;
        EXPECT_EQ(record_bitmap_runs(v), before);
        std::lock_guard lock(v.mft_bitmap.lock);
        if (v.mft_bitmap.runs) {
          EXPECT_EQ(*v.mft_bitmap.runs, before);
        }
      } else {
        sp->keep();
        names.push_back(name);
        continue;
      }
    }
    auto made = create(name);
    ASSERT_TRUE(made) << name << ": " << made.error().text();
    names.push_back(name);
    if (record_bitmap_runs(v) != first_runs) ++after_move;
    {
      // Runs kept with the copy are those record 0 names now.
      const RunList now = record_bitmap_runs(v);
      std::lock_guard lock(v.mft_bitmap.lock);
      if (v.mft_bitmap.runs) {
        ASSERT_EQ(*v.mft_bitmap.runs, now) << name;
      }
    }
    if (i % 500 == 0) {
      ASSERT_TRUE(v.commit());
    }
  }
  EXPECT_TRUE(rolled_back);
  EXPECT_NE(record_bitmap_runs(v), first_runs);
  ASSERT_TRUE(v.mark_clean());

  auto remounted = ntfs_test::open_memory(m->device->image());
  ASSERT_TRUE(remounted);
  Volume& r = *remounted->volume;
  EXPECT_EQ(record_bitmap_runs(r), record_bitmap_runs(v));
  auto checked = r.check();
  ASSERT_TRUE(checked) << checked.error().text();
  EXPECT_TRUE(checked->first.is_clean()) << ntfs_test::describe(checked->first);
  auto bits = r.read_whole(*r.mft_bitmap_stream(), 1 << 26, "");
  ASSERT_TRUE(bits);
  ASSERT_GE(uint64_t(bits->size()) * 8, r.record_count());
  for (uint64_t n = 0; n < r.record_count(); ++n) {
    auto record = r.read_record(n);
    const bool in_use = record && record->is_in_use();
    ASSERT_EQ(((*bits)[n / 8] >> (n % 8) & 1) != 0, in_use) << "record " << n;
  }
  auto parent = r.read_record(*dir);
  ASSERT_TRUE(parent);
  for (const auto& name : names) {
    auto entry = r.find_entry(*parent, name);
    ASSERT_TRUE(entry && *entry) << name;
  }

  if (!ntfs_test::ntfs_tools_present()) GTEST_SKIP() << "ntfs-3g tools missing";
  ntfs_test::TempImage file(m->device->image());
  auto fix = ntfs_test::run_tool("ntfsfix -n " + file.path());
  EXPECT_EQ(fix.status, 0) << fix.output;
  auto list = ntfs_test::run_tool("ntfsls -p /grown " + file.path() + " | grep -c '^f'");
  EXPECT_EQ(std::stoull(list.output), names.size()) << list.output;
}

}  // namespace
