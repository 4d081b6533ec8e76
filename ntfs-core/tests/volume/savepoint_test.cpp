// Savepoints: a rolled-back operation leaves nothing behind (staged writes,
// claims, releases, record bits, $MFT layout), nested savepoints, the journal
// overflow rule, and operations that fail at every device read and write.
#include <gtest/gtest.h>

#include "fixture.h"
#include "powercut_device.h"
#include "volume_access.h"
#include "volume_state.h"
#include "writable_volume.h"

namespace {

using namespace ntfs_core;
using namespace ntfs_core::volume;
using attribute::kTypeData;
using attribute::kTypeFileName;
using ntfs_test::capture;
using ntfs_test::is_error;

constexpr const char* kVolume = "geom-512-4k";

// Claims clusters, releases one of them after a commit would have made it
// used on disk, stages writes, sets a record bit and grows $MFT.
Status change_everything(Volume& v) {
  auto claimed = NTFS_TRY(v.with_allocator([&](allocator::Allocator& a, const RunList&) {
    return a.allocate(9, std::nullopt, 0, 0);
  }));
  NTFS_TRY_STATUS(v.with_allocator([&](allocator::Allocator& a, const RunList&) {
    return a.release(claimed[0].first, 1).and_then([&] { return v.flush_bitmap(claimed); });
  }));
  auto free = NTFS_TRY(v.find_free_record());
  NTFS_TRY_STATUS(v.set_record_bit(free.number, true));
  auto root = NTFS_TRY(v.read_record(kRootRecord));
  NTFS_TRY_STATUS(v.write_record(root));
  return v.grow_mft();
}

TEST(Savepoint, RollbackPutsEveryPartBack) {
  auto m = ntfs_test::open_session<ntfs_test::MemoryDevice>(kVolume);
  REQUIRE_VOLUME(m);
  Volume& v = *m->volume;
  ASSERT_TRUE(v.find_free_record());  // loads the record-bitmap copy
  // Something staged before the operation must survive its rollback.
  auto upcase = v.read_record(10);
  ASSERT_TRUE(upcase && v.write_record(*upcase));
  const auto before = capture(v);
  const auto writes_before = m->device->writes;

  {
    auto sp = v.savepoint();
    ASSERT_TRUE(sp);
    ASSERT_TRUE(change_everything(v));
    EXPECT_NE(capture(v), before);
  }  // not kept
  EXPECT_EQ(capture(v), before);

  // The growth zeroed its new clusters on the device (they were zero); the
  // commit writes only what was staged before the operation.
  ASSERT_TRUE(v.commit());
  EXPECT_GT(m->device->writes, writes_before);
  auto remounted = ntfs_test::open_memory(m->device->image());
  ASSERT_TRUE(remounted);
  EXPECT_EQ(remounted->volume->mft_size(), v.mft_size());
}

TEST(Savepoint, OuterRollbackUndoesKeptInnerWork) {
  auto m = ntfs_test::open_session<ntfs_test::MemoryDevice>(kVolume);
  REQUIRE_VOLUME(m);
  Volume& v = *m->volume;
  const auto before = capture(v);
  const std::vector<uint8_t> a(100, 0xA1), b(100, 0xB2);
  const uint64_t spot = 4096ull * 3000;  // a free cluster of the volume

  auto outer = v.savepoint();
  ASSERT_TRUE(outer);
  ASSERT_TRUE(v.write_staged(spot, a));
  const auto after_a = capture(v);
  {
    auto inner = v.savepoint();
    ASSERT_TRUE(inner);
    ASSERT_TRUE(v.write_staged(spot + 50, b));
    ASSERT_TRUE(v.grow_mft());
    inner->rollback();
  }
  EXPECT_EQ(capture(v), after_a);
  {
    auto inner = v.savepoint();
    ASSERT_TRUE(inner);
    ASSERT_TRUE(v.write_staged(spot + 50, b));
    ASSERT_TRUE(v.grow_mft());
    inner->keep();
  }
  std::vector<uint8_t> read(150);
  ASSERT_TRUE(v.device_read(spot, read));
  EXPECT_EQ(read[0], 0xA1);
  EXPECT_EQ(read[149], 0xB2);
  outer->rollback();
  EXPECT_EQ(capture(v), before);
  ASSERT_TRUE(v.device_read(spot, read));
  EXPECT_EQ(read, std::vector<uint8_t>(150, 0));
}

TEST(Savepoint, KeptWorkStaysAndCommits) {
  auto m = ntfs_test::open_session<ntfs_test::MemoryDevice>(kVolume);
  REQUIRE_VOLUME(m);
  Volume& v = *m->volume;
  const uint64_t old_size = v.mft_size();
  {
    auto sp = v.savepoint();
    ASSERT_TRUE(sp);
    ASSERT_TRUE(v.grow_mft());
    sp->keep();
  }
  EXPECT_EQ(v.mft_size(), old_size + 262144);
  ASSERT_TRUE(v.commit());
  auto remounted = ntfs_test::open_memory(m->device->image());
  ASSERT_TRUE(remounted);
  EXPECT_EQ(remounted->volume->mft_size(), old_size + 262144);
}

// A staged write that no longer fits fails the operation whole when other
// work is staged; the frame's commit and retry then succeeds.
TEST(Savepoint, FullJournalFailsWithNoSpaceAndRetrySucceeds) {
  auto m = ntfs_test::open_session<ntfs_test::MemoryDevice>(kVolume);
  REQUIRE_VOLUME(m);
  Volume& v = *m->volume;
  // Fill the pending set to just under half of the record area, then stage
  // more inside one savepoint so the next operation starts well past half.
  const uint64_t spot = 4096ull * 2500;
  {
    auto sp = v.savepoint();
    ASSERT_TRUE(sp);
    const std::vector<uint8_t> chunk(4000, 0x77);
    for (uint64_t i = 0; i < 50; ++i) {
      auto r = v.write_staged(spot + i * 8192, chunk);
      if (!r) {
        EXPECT_TRUE(is_error(Result<void>(r), ErrorKind::NoSpace));
        break;
      }
    }
    sp->keep();
  }
  ASSERT_TRUE(v.has_uncommitted());
  const uint64_t sequence = v.writing.journal->sequence();

  // The next operation begins past half: its savepoint commits first.
  auto sp = v.savepoint();
  ASSERT_TRUE(sp);
  EXPECT_TRUE(v.writing.journal->pending().empty());
  EXPECT_TRUE(v.writing.journal->is_empty());
  sp->keep();
  (void)sequence;

  // Stage into the now empty journal until a write does not fit: inside an
  // operation that began with something staged, that is NoSpace and the
  // operation's own writes are gone.
  {
    auto first = v.savepoint();
    ASSERT_TRUE(first);
    ASSERT_TRUE(v.write_staged(spot, std::vector<uint8_t>(100, 1)));
    first->keep();
  }
  const auto before = capture(v);
  auto op = [&]() -> Status {
    auto sp = NTFS_TRY(v.savepoint());
    const std::vector<uint8_t> chunk(30000, 0x42);
    for (uint64_t i = 0; i < 10; ++i) NTFS_TRY_STATUS(v.write_staged(spot + 65536 + i * 32768, chunk));
    sp.keep();
    return {};
  };
  EXPECT_TRUE(is_error(op(), ErrorKind::NoSpace));
  EXPECT_EQ(capture(v), before);
  EXPECT_TRUE(ntfs_test::run_changing(v, op));
  EXPECT_EQ(v.writing.journal->sequence(), 0u);  // never committed in the middle
}

// Run alone on an empty journal, an operation that outgrows it commits in its
// middle (the only way it can finish).
// Whether the session block of the attached journal is open on the device.
bool session_block_open(Volume& v) {
  auto open = journal::session_open(v.device(), v.writing.journal->extents(), v.boot().serial);
  return open && *open;
}

// An operation that outgrows even an empty journal commits in its middle.
// Part of it is then on the device: its session block is closed until the
// whole of it is home, so that a power cut in between asks for a repair
// rather than replaying half of it; a failure after that commit leaves the
// volume marked for repair, with memory read again from the device.
TEST(Savepoint, OperationLargerThanTheJournalCommitsInItsMiddle) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failing" : "succeeding");
    auto m = ntfs_test::open_session<ntfs_test::MemoryDevice>(kVolume);
    REQUIRE_VOLUME(m);
    Volume& v = *m->volume;
    ASSERT_TRUE(session_block_open(v));
    const uint64_t at = 4096ull * 3000;  // clusters of no file, away from the journal
    const std::vector<uint8_t> chunk(60000, 0x33);
    {
      auto sp = v.savepoint();
      ASSERT_TRUE(sp);
      for (uint64_t i = 0; i < 6; ++i) ASSERT_TRUE(v.write_staged(at + i * 65536, chunk));
      EXPECT_TRUE(v.writing.spilled);
      EXPECT_FALSE(session_block_open(v));
      if (!fails) sp->keep();
    }
    EXPECT_FALSE(v.writing.spilled);
    EXPECT_EQ(v.writing.needs_repair, fails);
    EXPECT_EQ(session_block_open(v), !fails);
    std::vector<uint8_t> read(60000);
    ASSERT_TRUE(v.device_read(at, read));
    EXPECT_EQ(read, chunk);  // committed in the middle: on the device either way
    ASSERT_TRUE(v.device_read(at + 5 * 65536, read));
    EXPECT_EQ(read == chunk, !fails);
    EXPECT_TRUE(v.writing.journal->pending().empty());
    auto clean = v.mark_clean();
    EXPECT_EQ(bool(clean), !fails);
    if (fails) {
      EXPECT_TRUE(is_error(clean, ErrorKind::NotSafeToWrite, kPartialChangeNeedsRepair));
    }
    auto info = v.volume_information();
    ASSERT_TRUE(info);
    EXPECT_EQ(bool(info->flags & kVolumeDirty), fails);
  }
}

// The smallest journal holds a whole growth, even with the largest records.
TEST(Savepoint, SmallestJournalHoldsAGrowth) {
  for (const char* name : {"geom-512-512", "geom-512-4k", "geom-4k-4k", "geom-64k"}) {
    SCOPED_TRACE(name);
    auto m = ntfs_test::open_session<ntfs_test::MemoryDevice>(name);
    REQUIRE_VOLUME(m);
    Volume& v = *m->volume;
    auto sp = v.savepoint();
    ASSERT_TRUE(sp);
    EXPECT_TRUE(v.writing.began_on_empty_journal);
    ASSERT_TRUE(v.grow_mft());
    sp->keep();
    EXPECT_EQ(v.writing.journal->sequence(), 0u);
    EXPECT_FALSE(v.writing.journal->pending().empty());
  }
}

TEST(Savepoint, AllocatorOutOfSpaceChangesNothing) {
  auto m = ntfs_test::open_session<ntfs_test::MemoryDevice>(kVolume);
  REQUIRE_VOLUME(m);
  Volume& v = *m->volume;
  // Everything free is taken by an earlier, kept operation.
  {
    auto sp = v.savepoint();
    ASSERT_TRUE(sp);
    ASSERT_TRUE(v.with_allocator([&](allocator::Allocator& a, const RunList&) {
      return a.allocate(a.free_count(), std::nullopt, 0, 0);
    }));
    sp->keep();
  }
  const auto before = capture(v);
  {
    std::lock_guard lock(v.mft_bitmap.lock);
    v.mft_bitmap.unload();
  }
  const auto unloaded = capture(v);
  EXPECT_TRUE(is_error(v.grow_mft(), ErrorKind::NoSpace));
  EXPECT_EQ(capture(v), unloaded);
  (void)before;
}

// An operation that fails at its n-th device read or write leaves nothing:
// the next commit writes nothing of it and the device holds what it held.
struct FailureCase {
  const char* name;
  bool writes;  // fail a write, else a read
};

class SavepointFailure : public testing::TestWithParam<FailureCase> {};

// Allocates a record (growing $MFT: the record bitmap says none is free),
// sets its bit and writes it; then writes two existing records.
Status allocate_and_write(Volume& v) {
  auto sp = NTFS_TRY(v.savepoint());
  {
    std::lock_guard lock(v.mft_bitmap.lock);
    if (!v.mft_bitmap.bits) return fail(Error::not_found());
    auto bits = *v.mft_bitmap.bits;
    std::fill(bits.begin(), bits.end(), 0xFF);
    v.mft_bitmap.load(std::move(bits));
  }
  auto free = NTFS_TRY(v.allocate_record());
  NTFS_TRY_STATUS(v.set_record_bit(free.number, true));
  auto made = NTFS_TRY(record::FileRecord::create(v.record_size(), free.number, free.sequence, false, {}));
  NTFS_TRY_STATUS(v.write_record(made));
  for (uint64_t n : {uint64_t(5), uint64_t(10)}) {
    auto r = NTFS_TRY(v.read_record(n));
    NTFS_TRY_STATUS(v.write_record(r));
  }
  sp.keep();
  return {};
}

TEST_P(SavepointFailure, EveryDeviceFailureLeavesNothing) {
  size_t failures = 0;
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    auto m = ntfs_test::open_session<ntfs_test::PowerCutDevice>(GetParam().name);
    REQUIRE_VOLUME(m);
    Volume& v = *m->volume;
    ASSERT_TRUE(v.find_free_record());  // the copy that the operation fills
    const auto before = capture(v);
    const auto device_before = m->device->visible();
    if (GetParam().writes)
      m->device->fail_write(n, 5, true);
    else
      m->device->fail_read(n, 5);
    auto r = allocate_and_write(v);
    m->device->heal();
    if (r) break;  // fewer than n transfers
    ++failures;
    EXPECT_EQ(r.error().kind(), ErrorKind::Device) << r.error().text();
    // The record-bitmap copy that the operation filled is put back too.
    EXPECT_EQ(capture(v), before);
    ASSERT_TRUE(v.commit());
    EXPECT_EQ(m->device->visible(), device_before);
  }
  EXPECT_GT(failures, 0u);
}

INSTANTIATE_TEST_SUITE_P(Reads, SavepointFailure,
                         testing::Values(FailureCase{"geom-512-4k", false},
                                         FailureCase{"geom-4k-4k", false},
                                         FailureCase{"geom-512-4k", true},
                                         FailureCase{"geom-64k", true}),
                         [](const auto& info) {
                           std::string n = std::string(info.param.name) +
                                           (info.param.writes ? "_writes" : "_reads");
                           for (char& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

}  // namespace
