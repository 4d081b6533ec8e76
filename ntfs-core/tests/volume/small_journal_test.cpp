// A journal file found on the volume may be as small as 64 KiB (60 KiB of
// records). A 64 KiB write goes straight to the device instead of filling it;
// a change that still outgrows it (the commit after a write to a file with
// 300 names refreshes its keys in 300 directories) commits in its middle with
// its session block closed until all of it is home, so that a power cut at
// any write in between either recovers to a whole state or asks for a repair
// that makes the volume clean.
//
// NTFS_POWERCUT_SEEDS above 1 cuts at every write in every mode, that many
// seeds each.
#include <gtest/gtest.h>

#include "data_model.h"
#include "fixture.h"
#include "powercut_device.h"
#include "volume_access.h"
#include "volume_patch.h"
#include "writable_volume.h"

namespace {

using namespace ntfs_core;
using namespace ntfs_core::volume;

constexpr uint64_t kSmallJournal = 65536;
constexpr uint64_t kNow = 133444555666777888ull;

bool session_block_open(Volume& v) {
  auto open = journal::session_open(v.device(), v.writing.journal->extents(), v.boot().serial);
  return open && *open;
}

TEST(SmallJournal, A64KiBWriteStaysOutOfIt) {
  auto m = ntfs_test::open_session_on<ntfs_test::MemoryDevice>(
      ntfs_test::journaled_image("geom-512-4k", kSmallJournal));
  REQUIRE_VOLUME(m);
  Volume& v = *m->volume;
  ASSERT_EQ(v.writing.journal->capacity(), kSmallJournal - 4096);
  const uint64_t file = ntfs_test::load_manifest("geom-512-4k").find("data.bin")->mft;
  const auto data = ntfs_test::op_bytes(1, 65536);
  for (const uint64_t offset : {uint64_t(0), uint64_t(20000)}) {  // inside, and growing the file
    SCOPED_TRACE(offset);
    ASSERT_TRUE(v.write_file(file, offset, data, kNow));
    // Nothing was committed in the middle: the change is staged whole.
    EXPECT_EQ(v.writing.journal->sequence(), 0u);
    EXPECT_FALSE(v.writing.journal->pending().empty());
    EXPECT_TRUE(session_block_open(v));
    ASSERT_TRUE(v.commit());
  }
}

// A short write into the file with 300 names, committed: each of its 300
// directories gets its entry refreshed.
Status write_shared(Volume& v) {
  const uint64_t shared = ntfs_test::load_manifest("sparse").find("names/shared.txt")->mft;
  NTFS_TRY_STATUS(v.write_file(shared, 100, ntfs_test::op_bytes(2, 500), kNow));
  return v.commit();
}

TEST(SmallJournal, AChangeLargerThanItIsWholeOrLeftForRepairAtEveryCut) {
  const auto& image = ntfs_test::journaled_image("sparse", kSmallJournal);
  if (image.empty()) {
    if (ntfs_test::running_under_ci()) FAIL() << "fixture or ntfs-3g tools missing";
    GTEST_SKIP() << "fixture or ntfs-3g tools missing";
  }
  const uint64_t shared = ntfs_test::load_manifest("sparse").find("names/shared.txt")->mft;

  std::vector<uint8_t> before, after;
  uint64_t writes = 0;
  {
    auto m = ntfs_test::open_session_on<ntfs_test::PowerCutDevice>(image);
    REQUIRE_VOLUME(m);
    Volume& v = *m->volume;
    auto got = ntfs_test::read_contents(v, shared);
    ASSERT_TRUE(got);
    before = *got;
    const uint64_t start = m->device->writes;
    ASSERT_TRUE(write_shared(v));
    writes = m->device->writes - start;
    EXPECT_TRUE(session_block_open(v));
    EXPECT_TRUE(v.writing.journal->pending().empty());  // it committed, and at its end
    after = *ntfs_test::read_contents(v, shared);
    ASSERT_TRUE(v.mark_clean());
    auto checked = v.check();
    ASSERT_TRUE(checked);
    EXPECT_TRUE(checked->first.is_clean()) << ntfs_test::describe(checked->first);
  }
  ASSERT_GT(writes, 4u);

  // In order, power is lost after every write; in the other modes after
  // every third (after every write, and for more seeds, with more seeds asked).
  const uint64_t seeds = ntfs_test::powercut_seeds();
  uint64_t repairs = 0;
  for (const auto& mode : ntfs_test::powercut_modes()) {
    const bool in_order = !mode.options.tear && !mode.options.volatile_cache;
    for (uint64_t k = 0; k < writes * (in_order ? 1 : seeds); k += (in_order || seeds > 1) ? 1 : 3) {
      const uint64_t n = k % writes;
      SCOPED_TRACE(testing::Message() << mode.name << ", cut after write " << n << " of " << writes);
      auto options = mode.options;
      options.seed = k;
      auto m = ntfs_test::mount(std::make_unique<ntfs_test::PowerCutDevice>(image, options));
      ASSERT_TRUE(m);
      Volume& v = *m->volume;
      ASSERT_TRUE(ntfs_test::enable_for_writing(v, true));
      ASSERT_TRUE(v.write_record(*v.read_record(kRootRecord)));
      ASSERT_TRUE(v.commit());
      m->device->cut_after(n);
      if (write_shared(v)) continue;  // finished before the cut: nothing to see
      // A failed write of the change itself leaves the volume for repair.
      EXPECT_TRUE(v.writing.needs_repair || v.writing.device_failed);

      auto crashed = ntfs_test::open_memory(m->device->persisted());
      ASSERT_TRUE(crashed);
      Volume& c = *crashed->volume;
      if (auto recovered = c.recover(); !recovered) {
        ASSERT_NE(recovered.error().text().find("needs repair"), std::string::npos)
            << recovered.error().text();
        auto repaired = c.repair();
        ASSERT_TRUE(repaired) << repaired.error().text();
        ++repairs;
      }
      auto checked = c.check();
      ASSERT_TRUE(checked);
      EXPECT_TRUE(checked->first.is_clean()) << ntfs_test::describe(checked->first);
      auto got = ntfs_test::read_contents(c, shared);
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_TRUE(*got == before || *got == after);
    }
  }
  EXPECT_GT(repairs, 0u);
}

}  // namespace
