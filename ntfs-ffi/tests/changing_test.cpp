// The changing functions and their frame: argument checks before anything
// runs, the write gate, commits, the clean mark and recovery through the C
// interface; the one-second commit on a driven clock, the NoSpace retry, and
// failed calls that leave nothing of themselves staged.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "changing_frame.h"
#include "created_item.h"
#include "ffi_support.h"
#include "fill_stat.h"
#include "ntfs_time.h"
#include "handle.h"
#include "volume/check/check.h"
#include "volume/core/session.h"
#include "volume_patch.h"
#include "volume_state.h"
#include "writable_volume.h"

namespace {

using namespace std::chrono_literals;
using ffi_test::ImageDevice;
using ntfs_core::Error;
using ntfs_core::Status;
using ntfs_core::volume::Volume;
using ntfs_ffi::PendingClock;

// 4 KiB clusters; its journal file holds 252 KiB of records.
constexpr const char* kVolume = "geom-512-4k";

std::string not_safe(const char* message) {
  return std::string("NotSafeToWrite(\"") + message + "\")";
}

// A stretch of `clusters` free clusters near the end of the volume, as a
// device offset.
uint64_t free_offset(Volume& v, uint64_t clusters) {
  auto found = v.with_allocator([&](ntfs_core::allocator::Allocator& a,
                                    const ntfs_core::volume::RunList&) -> ntfs_core::Result<uint64_t> {
    uint64_t run = 0;
    for (uint64_t lcn = a.total(); lcn-- > 0;) {
      run = a.is_used(lcn) ? 0 : run + 1;
      if (run == clusters) return lcn * v.cluster_size();
    }
    return ntfs_core::fail(Error::no_space());
  });
  EXPECT_TRUE(found);
  return found ? *found : 0;
}

// A body that changes the volume as an engine operation does: opens the
// session on the first change, then stages `length` bytes of `fill`.
std::function<Status(Volume&)> stage(uint64_t offset, size_t length, uint8_t fill) {
  return [=](Volume& v) -> Status {
    NTFS_TRY_STATUS(v.begin_modification());
    return v.write_staged(offset, std::vector<uint8_t>(length, fill));
  };
}

bool device_holds(const ImageDevice& d, uint64_t offset, size_t length, uint8_t fill) {
  return std::all_of(d.image.begin() + ptrdiff_t(offset), d.image.begin() + ptrdiff_t(offset + length),
                     [&](uint8_t b) { return b == fill; });
}

// The journaled test volume opened through the C interface with write and
// flush functions, on a clock the test drives.
class Changing : public testing::Test {
 protected:
  void SetUp() override { open_image(ntfs_test::journaled_image(kVolume)); }

  void open_image(const std::vector<uint8_t>& image) {
    if (image.empty()) {
      if (ntfs_test::running_under_ci()) FAIL() << "fixture or ntfs-3g tools missing";
      GTEST_SKIP() << "fixture or ntfs-3g tools missing";
    }
    handle.reset();  // before the device it reads through
    device = std::make_unique<ImageDevice>();
    device->image = image;
    VolumeHandle* raw = nullptr;
    ASSERT_EQ(ntfs_volume_open(device.get(), ImageDevice::read, ImageDevice::write,
                               ImageDevice::flush, &raw),
              0)
        << ffi_test::last_error();
    handle.reset(raw);
    handle->clock = [this] { return now; };
  }

  // Writes enabled through the C interface; the journal file attached as the
  // journal (ntfs_enable_journal's last step).
  void enable(bool journal = true) {
    ASSERT_EQ(ntfs_enable_writes(h()), 0) << ffi_test::last_error();
    if (!journal) return;
    const auto file = volume().find_journal_file();
    ASSERT_TRUE(file);
    ASSERT_TRUE(volume().attach_journal(file->record, ntfs_test::kTestJournalGeneration));
  }

  int32_t call(const std::function<Status(Volume&)>& body) {
    return ntfs_ffi::mutating_call(*h(), body);
  }

  VolumeHandle* h() { return handle.get(); }
  Volume& volume() { return *handle->volume; }
  ntfs_test::VolumeState state() { return ntfs_test::capture(volume()); }
  uint8_t dirty() {
    NtfsVolumeInfo info{};
    EXPECT_EQ(ntfs_volume_info(h(), &info), 0);
    return info.dirty;
  }

  std::unique_ptr<ImageDevice> device;
  ffi_test::Handle handle;
  PendingClock::time_point now{1000s};
};

TEST_F(Changing, ArgumentFaultsComeFirstWithoutTextOrChange) {
  enable();
  const char bad[] = "a\xff";
  const NtfsTime t{0, 0};
  NtfsStat out{};
  struct Case {
    const char* what;
    std::function<int32_t(VolumeHandle*)> run;
    int32_t code;
  };
  const Case cases[] = {
      {"create: null out", [&](auto* x) { return ntfs_create(x, 5, "a", 1, 0, nullptr); }, -1},
      {"create: null name", [&](auto* x) { return ntfs_create(x, 5, nullptr, 1, 0, &out); }, -10},
      {"create: name not UTF-8", [&](auto* x) { return ntfs_create(x, 5, bad, 2, 0, &out); }, -10},
      {"create: kind 2", [&](auto* x) { return ntfs_create(x, 5, "a", 1, 2, &out); }, -4},
      {"remove: null name", [&](auto* x) { return ntfs_remove(x, 5, nullptr, 1); }, -5},
      {"remove: name not UTF-8", [&](auto* x) { return ntfs_remove(x, 5, bad, 2); }, -5},
      {"remove_stream: null name", [&](auto* x) { return ntfs_remove_stream(x, 5, nullptr, 0); }, -5},
      {"remove_stream: name not UTF-8", [&](auto* x) { return ntfs_remove_stream(x, 5, bad, 2); }, -5},
      {"rename: both names bad", [&](auto* x) { return ntfs_rename(x, 5, bad, 2, 5, bad, 2); }, -5},
      {"rename: null source", [&](auto* x) { return ntfs_rename(x, 5, nullptr, 0, 5, "b", 1); }, -5},
      {"rename: bad target", [&](auto* x) { return ntfs_rename(x, 5, "a", 1, 5, bad, 2); }, -10},
      {"rename: null target", [&](auto* x) { return ntfs_rename(x, 5, "a", 1, 5, nullptr, 1); }, -10},
      {"write: null bytes, length 0", [&](auto* x) { return ntfs_write(x, 5, 0, nullptr, 0); }, -1},
      {"set_stream: null name", [&](auto* x) { return ntfs_set_stream(x, 5, nullptr, 1, "d", 1); }, -10},
      {"set_stream: name not UTF-8", [&](auto* x) { return ntfs_set_stream(x, 5, bad, 2, "d", 1); }, -10},
      {"set_stream: null data, length 1", [&](auto* x) { return ntfs_set_stream(x, 5, "s", 1, nullptr, 1); }, -1},
      // A null handle is -1 for every function, whatever else is wrong.
      {"create: null handle", [&](auto*) { return ntfs_create(nullptr, 5, bad, 2, 9, nullptr); }, -1},
      {"remove: null handle", [&](auto*) { return ntfs_remove(nullptr, 5, "a", 1); }, -1},
      {"remove_stream: null handle", [&](auto*) { return ntfs_remove_stream(nullptr, 5, "a", 1); }, -1},
      {"rename: null handle", [&](auto*) { return ntfs_rename(nullptr, 5, "a", 1, 5, "b", 1); }, -1},
      {"write: null handle", [&](auto*) { return ntfs_write(nullptr, 5, 0, "a", 1); }, -1},
      {"set_size: null handle", [&](auto*) { return ntfs_set_size(nullptr, 5, 0); }, -1},
      {"set_stream: null handle", [&](auto*) { return ntfs_set_stream(nullptr, 5, "s", 1, "d", 1); }, -1},
      {"set_times: null handle", [&](auto*) { return ntfs_set_times(nullptr, 5, &t, &t, &t); }, -1},
      {"enable_writes: null handle", [&](auto*) { return ntfs_enable_writes(nullptr); }, -1},
      {"enable_journal: null handle", [&](auto*) { return ntfs_enable_journal(nullptr); }, -1},
      {"commit: null handle", [&](auto*) { return ntfs_commit(nullptr); }, -1},
      {"sync: null handle", [&](auto*) { return ntfs_sync(nullptr); }, -1},
      {"mark_clean: null handle", [&](auto*) { return ntfs_mark_clean(nullptr); }, -1},
      {"recover: null handle", [&](auto*) { return ntfs_recover(nullptr); }, -1},
      {"repair: null handle", [&](auto*) { return ntfs_repair(nullptr); }, -1},
  };
  const std::string planted = ffi_test::plant_last_error();
  const auto before = state();
  const uint64_t writes = device->writes;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.run(h()), c.code);
    EXPECT_EQ(ffi_test::last_error(), planted);
  }
  EXPECT_EQ(state(), before);
  EXPECT_EQ(device->writes, writes);
  EXPECT_FALSE(h()->pending_since);
}

TEST_F(Changing, HandleWithoutWriteFunctionRefusesEnablingRecoveryAndRepairWithoutText) {
  ImageDevice read_only;
  read_only.image = device->image;
  auto ro = ffi_test::open(read_only);
  ASSERT_TRUE(ro);
  const std::string planted = ffi_test::plant_last_error();
  EXPECT_EQ(ntfs_enable_writes(ro.get()), -11);
  EXPECT_EQ(ntfs_recover(ro.get()), -11);
  EXPECT_EQ(ntfs_repair(ro.get()), -11);
  EXPECT_EQ(ffi_test::last_error(), planted);
  EXPECT_FALSE(ro->volume->writing.writes_enabled);
  // Nothing to commit without a journal.
  EXPECT_EQ(ntfs_commit(ro.get()), 0);
  EXPECT_EQ(ntfs_sync(ro.get()), 0);
}

TEST_F(Changing, EnableWritesChecksAndWritesNothing) {
  EXPECT_EQ(ntfs_enable_writes(h()), 0) << ffi_test::last_error();
  EXPECT_TRUE(volume().writing.writes_enabled);
  EXPECT_EQ(device->writes, 0u);
  EXPECT_EQ(device->flushes, 0u);
}

TEST_F(Changing, EnableWritesRefusesADirtyVolumeWithItsText) {
  auto image = ntfs_test::read_image("state-base");
  ASSERT_TRUE(image.empty() || ffi_test::apply_state(image, "dirty"));
  open_image(image);
  EXPECT_EQ(ntfs_enable_writes(h()), -11);
  EXPECT_EQ(ffi_test::last_error(), not_safe("volume is marked dirty"));
  EXPECT_FALSE(volume().writing.writes_enabled);
  // Not a session of ours: recovery refuses too, and says why.
  EXPECT_EQ(ntfs_recover(h()), -11);
  EXPECT_EQ(ffi_test::last_error().rfind("NotSafeToWrite(", 0), 0u) << ffi_test::last_error();
  EXPECT_EQ(device->writes, 0u);
}

TEST_F(Changing, RecoverBringsBackAnInterruptedSession) {
  enable();
  const uint64_t at = free_offset(volume(), 4);
  ASSERT_EQ(call(stage(at, 8192, 0xA7)), 0);
  // A journal record on the device, not yet home; then the process ends.
  ASSERT_EQ(ntfs_sync(h()), 0) << ffi_test::last_error();
  const auto crashed = device->image;
  ASSERT_FALSE(device_holds(*device, at, 8192, 0xA7));
  handle.reset();

  open_image(crashed);
  EXPECT_EQ(dirty(), 1);
  EXPECT_EQ(ntfs_enable_writes(h()), -11);
  EXPECT_EQ(ffi_test::last_error(), not_safe("volume is marked dirty"));
  ASSERT_EQ(ntfs_recover(h()), 0) << ffi_test::last_error();
  EXPECT_EQ(dirty(), 0);
  EXPECT_TRUE(device_holds(*device, at, 8192, 0xA7));
  EXPECT_EQ(ntfs_enable_writes(h()), 0) << ffi_test::last_error();
  // Again: only the write check.
  const uint64_t writes = device->writes;
  EXPECT_EQ(ntfs_recover(h()), 0);
  EXPECT_EQ(device->writes, writes);
}

TEST_F(Changing, RecoverRefusesASessionInterruptedWithoutJournal) {
  enable(false);
  ASSERT_EQ(call(stage(free_offset(volume(), 1), 512, 0x11)), 0);
  const auto crashed = device->image;
  handle.reset();
  open_image(crashed);
  // A journal file lies in the root, but it was not attached: the session
  // neutralised it, so it tells nothing.
  EXPECT_EQ(ntfs_recover(h()), -11);
  EXPECT_EQ(ffi_test::last_error(), not_safe("interrupted outside a journal session: needs repair"));
  EXPECT_EQ(dirty(), 1);
}

TEST_F(Changing, CommitSyncAndMarkClean) {
  enable();
  const uint64_t at = free_offset(volume(), 2);
  ASSERT_EQ(call(stage(at, 4096, 0x5C)), 0);
  EXPECT_EQ(dirty(), 1);
  EXPECT_EQ(ntfs_sync(h()), 0);
  EXPECT_FALSE(device_holds(*device, at, 4096, 0x5C));  // journal record only
  EXPECT_EQ(ntfs_commit(h()), 0);
  EXPECT_TRUE(device_holds(*device, at, 4096, 0x5C));
  EXPECT_FALSE(h()->pending_since);
  EXPECT_EQ(ntfs_mark_clean(h()), 0) << ffi_test::last_error();
  EXPECT_EQ(dirty(), 0);
  EXPECT_FALSE(volume().writing.session_open);
}

TEST_F(Changing, MarkCleanAfterAFailedWriteRefusesAndLeavesTheVolumeDirty) {
  enable();
  ASSERT_EQ(call(stage(free_offset(volume(), 2), 4096, 0x5C)), 0);
  device->fail_write_at = device->writes + 1;
  EXPECT_EQ(ntfs_commit(h()), -6);
  EXPECT_EQ(ffi_test::last_error(), "Device(5)");
  EXPECT_EQ(ntfs_mark_clean(h()), -6);
  EXPECT_EQ(ffi_test::last_error(), "Device(5)");
  EXPECT_EQ(dirty(), 1);
}

TEST_F(Changing, ChangesPendingForASecondAreCommittedAtTheEndOfAChangingCall) {
  enable();
  const uint64_t at = free_offset(volume(), 8);
  const auto t0 = now;
  ASSERT_EQ(call(stage(at, 4096, 1)), 0);
  EXPECT_EQ(h()->pending_since, t0);
  EXPECT_TRUE(volume().has_uncommitted());

  now = t0 + 999ms;
  ASSERT_EQ(call(stage(at + 4096, 4096, 2)), 0);
  EXPECT_EQ(h()->pending_since, t0);  // the period runs from the first change
  EXPECT_FALSE(device_holds(*device, at, 4096, 1));

  now = t0 + 1s;
  ASSERT_EQ(call(stage(at + 8192, 4096, 3)), 0);
  EXPECT_FALSE(h()->pending_since);
  EXPECT_FALSE(volume().has_uncommitted());
  for (uint8_t i = 0; i < 3; ++i) EXPECT_TRUE(device_holds(*device, at + i * 4096u, 4096, i + 1));

  // The next change starts a new period.
  now = t0 + 1100ms;
  ASSERT_EQ(call(stage(at + 12288, 4096, 4)), 0);
  EXPECT_EQ(h()->pending_since, now);
  // A commit in between ends it.
  ASSERT_EQ(ntfs_commit(h()), 0);
  EXPECT_FALSE(h()->pending_since);
}

TEST_F(Changing, WithoutAJournalNothingStaysPending) {
  enable(false);
  const uint64_t at = free_offset(volume(), 1);
  ASSERT_EQ(call(stage(at, 4096, 9)), 0);
  EXPECT_TRUE(device_holds(*device, at, 4096, 9));
  EXPECT_FALSE(h()->pending_since);
  const uint64_t writes = device->writes;
  now += 10s;
  EXPECT_EQ(ntfs_commit(h()), 0);
  EXPECT_EQ(device->writes, writes);
}

TEST_F(Changing, AFailedCallLeavesNothingStagedAndCommitsOnlyEarlierChanges) {
  enable();
  const uint64_t at = free_offset(volume(), 4);
  ASSERT_EQ(call(stage(at, 4096, 0xA1)), 0);
  const auto before = state();
  now += 1500ms;
  const int32_t code = call([&](Volume& v) -> Status {
    NTFS_TRY_STATUS(stage(at + 4096, 4096, 0xB2)(v));
    return ntfs_core::fail(Error::exists());
  });
  EXPECT_EQ(code, -7);
  EXPECT_EQ(ffi_test::last_error(), "Exists");
  // The failed call still ends the frame: the earlier change was a second
  // old and is committed; nothing of the failed call went with it.
  EXPECT_TRUE(device_holds(*device, at, 4096, 0xA1));
  EXPECT_FALSE(device_holds(*device, at + 4096, 4096, 0xB2));
  EXPECT_FALSE(volume().has_uncommitted());
  EXPECT_FALSE(h()->pending_since);
  EXPECT_NE(state(), before);  // committed since
}

TEST_F(Changing, NoSpaceCommitsEarlierChangesAndRunsTheBodyOnceMore) {
  enable();
  const uint64_t at = free_offset(volume(), 80);
  ASSERT_EQ(call(stage(at, 100 << 10, 0x11)), 0);
  // 100 KiB staged and 160 KiB more do not fit in 252 KiB: the body fails
  // with NoSpace, the frame commits, and the second run fits.
  int runs = 0;
  const auto grow = stage(at + (100 << 10), 160 << 10, 0x22);
  EXPECT_EQ(call([&](Volume& v) { ++runs; return grow(v); }), 0) << ffi_test::last_error();
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(device_holds(*device, at, 100 << 10, 0x11));
  EXPECT_FALSE(device_holds(*device, at + (100 << 10), 160 << 10, 0x22));
  ASSERT_EQ(ntfs_commit(h()), 0);
  EXPECT_TRUE(device_holds(*device, at + (100 << 10), 160 << 10, 0x22));
}

TEST_F(Changing, ASecondFailureGivesItsOwnCodeAndTextAndLeavesNothingStaged) {
  enable();
  const uint64_t at = free_offset(volume(), 4);
  ASSERT_EQ(call(stage(at, 4096, 0x11)), 0);
  int runs = 0;
  const int32_t code = call([&](Volume& v) -> Status {
    NTFS_TRY_STATUS(stage(at + 4096, 4096, 0x22)(v));
    return ntfs_core::fail(++runs == 1 ? Error::no_space() : Error::not_empty());
  });
  EXPECT_EQ(code, -8);
  EXPECT_EQ(ffi_test::last_error(), "NotEmpty");
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(device_holds(*device, at, 4096, 0x11));  // the retry's commit
  EXPECT_FALSE(volume().has_uncommitted());
  ASSERT_EQ(ntfs_commit(h()), 0);
  EXPECT_FALSE(device_holds(*device, at + 4096, 4096, 0x22));
}

TEST_F(Changing, NoSpaceWithNothingUncommittedReturnsAtOnce) {
  enable();
  ASSERT_FALSE(volume().has_uncommitted());
  int runs = 0;
  const uint64_t writes = device->writes;
  EXPECT_EQ(call([&](Volume&) -> Status { ++runs; return ntfs_core::fail(Error::no_space()); }), -9);
  EXPECT_EQ(ffi_test::last_error(), "NoSpace");
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(device->writes, writes);
}

TEST_F(Changing, NoSpaceWhenTheCommitFailsKeepsTheFirstFailure) {
  enable();
  ASSERT_EQ(call(stage(free_offset(volume(), 1), 4096, 0x11)), 0);
  device->fail_write_at = device->writes + 1;
  int runs = 0;
  EXPECT_EQ(call([&](Volume&) -> Status { ++runs; return ntfs_core::fail(Error::no_space()); }), -9);
  EXPECT_EQ(ffi_test::last_error(), "NoSpace");
  EXPECT_EQ(runs, 1);
}

// A call that makes device writes of its own (the session's start on the
// first change, a piece written straight to the device) and stages the rest,
// failing at each of its writes in turn. Whatever failed, nothing of the call
// stays staged, so no commit can make half of it durable, and the volume
// comes back at its next mount.
TEST_F(Changing, ADeviceFailingAtEachWriteLeavesNothingOfTheCallStaged) {
  const auto image = device->image;
  for (const bool first_change : {true, false}) {
    SCOPED_TRACE(first_change ? "first change of the mount" : "after an earlier change");
    uint64_t writes_of_call = 0;
    for (uint64_t n = 0;; ++n) {
      SCOPED_TRACE("failing write " + std::to_string(n));
      open_image(image);
      enable();
      const uint64_t a = free_offset(volume(), 40);
      const uint64_t b = a + 4096, direct = a + 8192;
      if (!first_change) {
        ASSERT_EQ(call(stage(a, 4096, 0xA1)), 0);
      }
      now += 1500ms;
      const auto before = state();
      const uint64_t start = device->writes;
      if (n > 0) device->fail_write_at = start + n;
      const int32_t code = call([&](Volume& v) -> Status {
        NTFS_TRY_STATUS(v.write_record(NTFS_TRY(v.read_record(ntfs_core::volume::kRootRecord))));
        NTFS_TRY_STATUS(v.write_direct(direct, std::vector<uint8_t>(128 << 10, 0xD4)));
        return v.write_staged(b, std::vector<uint8_t>(4096, 0xB2));
      });
      if (n == 0) {
        ASSERT_EQ(code, 0);
        writes_of_call = device->writes - start;
        ASSERT_GT(writes_of_call, 0u);
        continue;
      }
      if (code != 0) {
        EXPECT_EQ(code, -6);
        EXPECT_EQ(ffi_test::last_error(), "Device(5)");
        EXPECT_FALSE(device_holds(*device, b, 4096, 0xB2));
        // Staged: what was staged before the call, or nothing when the
        // frame's one-second commit at its end took the earlier change.
        const auto after = state();
        ASSERT_TRUE(after.pending && before.pending);
        EXPECT_TRUE(*after.pending == *before.pending || after.pending->empty());
        device->fail_write_at = 0;
        EXPECT_EQ(ntfs_commit(h()), 0) << ffi_test::last_error();
        EXPECT_FALSE(device_holds(*device, b, 4096, 0xB2));
      }
      // The next mount recovers whatever the session left behind.
      device->fail_write_at = 0;
      const auto persisted = device->image;
      handle.reset();
      open_image(persisted);
      EXPECT_EQ(ntfs_recover(h()), 0) << ffi_test::last_error();
      EXPECT_EQ(ntfs_enable_writes(h()), 0) << ffi_test::last_error();
      if (n >= writes_of_call) break;
    }
  }
}

// File data through the C interface: refused until writes are enabled, then
// written and resized; a device failing at each write of a call leaves the
// file as it was.
std::vector<uint8_t> file_bytes(VolumeHandle* h, uint64_t record) {
  NtfsStat st{};
  EXPECT_EQ(ntfs_stat(h, record, &st), 0);
  std::vector<uint8_t> out(st.size);
  size_t got = 0;
  EXPECT_EQ(ntfs_read(h, record, 0, out.data(), out.size(), &got), 0);
  out.resize(got);
  return out;
}

uint64_t lookup(VolumeHandle* h, const char* name) {
  NtfsStat st{};
  EXPECT_EQ(ntfs_lookup(h, NTFS_ROOT_RECORD, name, std::strlen(name), &st), 0);
  return st.record;
}

TEST_F(Changing, FileDataIsRefusedUntilWritesAreEnabledThenWrittenAndResized) {
  const uint64_t file = lookup(h(), "hello.txt");
  const std::vector<uint8_t> hello = file_bytes(h(), file);
  EXPECT_EQ(ntfs_write(h(), file, 0, "x", 1), -11);
  EXPECT_EQ(ffi_test::last_error(), not_safe("writes are not enabled"));
  EXPECT_EQ(ntfs_set_size(h(), file, 0), -11);
  enable();
  ASSERT_EQ(ntfs_write(h(), file, 20, "world", 5), 0) << ffi_test::last_error();
  auto want = hello;
  want.resize(25, 0);
  std::memcpy(want.data() + 20, "world", 5);
  EXPECT_EQ(file_bytes(h(), file), want);
  ASSERT_EQ(ntfs_set_size(h(), file, 5), 0) << ffi_test::last_error();
  want.resize(5);
  EXPECT_EQ(file_bytes(h(), file), want);
  ASSERT_EQ(ntfs_set_size(h(), file, 9000), 0) << ffi_test::last_error();
  want.resize(9000, 0);
  EXPECT_EQ(file_bytes(h(), file), want);
  EXPECT_EQ(ntfs_write(h(), file, 0, "", 0), 0);
}

// The fields of a stat, for comparing answers.
auto stat_fields(const NtfsStat& s) {
  return std::tuple(s.record, s.parent, s.size, s.allocated_size, s.created_sec, s.created_nsec,
                    s.modified_sec, s.modified_nsec, s.changed_sec, s.changed_nsec, s.accessed_sec,
                    s.accessed_nsec, s.flags, s.link_count, s.kind);
}

// A stat of each entry after a listing answers as a stat of the record alone
// does, also after a write to a listed file (the listing shows its new size)
// and after a commit.
TEST_F(Changing, StatsAfterAListingAnswerAsTheRecordsDo) {
  enable();
  const uint64_t many = lookup(h(), "many");
  auto list = [&] {
    std::vector<NtfsStat> out;
    EXPECT_EQ(ntfs_read_dir(h(), many, &out,
                            [](void* c, const char*, size_t, const NtfsStat* st) {
                              static_cast<std::vector<NtfsStat>*>(c)->push_back(*st);
                            }),
              0);
    return out;
  };
  auto expect_stats = [&](const std::vector<NtfsStat>& entries) {
    for (const auto& entry : entries) {
      NtfsStat st{};
      ASSERT_EQ(ntfs_stat(h(), entry.record, &st), 0) << ffi_test::last_error();
      const auto record = volume().read_record(entry.record);
      ASSERT_TRUE(record);
      const auto alone = volume().stat(*record);
      ASSERT_TRUE(alone);
      EXPECT_EQ(stat_fields(st), stat_fields(ntfs_ffi::fill_stat(*alone))) << entry.record;
    }
  };
  const auto entries = list();
  ASSERT_GT(entries.size(), 100u);
  expect_stats(entries);
  const uint64_t written = entries[entries.size() / 2].record;
  const std::vector<uint8_t> bytes(5000, 7);
  ASSERT_EQ(ntfs_write(h(), written, 0, bytes.data(), bytes.size()), 0) << ffi_test::last_error();
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "before the commit" : "after the commit");
    const auto again = list();
    const auto it = std::find_if(again.begin(), again.end(),
                                 [&](const NtfsStat& e) { return e.record == written; });
    ASSERT_NE(it, again.end());
    EXPECT_EQ(it->size, bytes.size());
    expect_stats(again);
    NtfsStat st{};
    ASSERT_EQ(ntfs_stat(h(), written, &st), 0);
    EXPECT_EQ(st.size, bytes.size());
    EXPECT_EQ(st.modified_sec, it->modified_sec);
    ASSERT_EQ(ntfs_commit(h()), 0);
  }
}

TEST_F(Changing, FileDataCallsFailingAtEachDeviceWriteLeaveTheFileAsItWas) {
  const auto image = device->image;
  const std::vector<uint8_t> large(200 << 10, 0x6B);
  struct Case {
    const char* what;
    std::function<int32_t(VolumeHandle*, uint64_t)> run;
  };
  const Case cases[] = {
      {"small write", [](auto* x, uint64_t f) { return ntfs_write(x, f, 100, "small", 5); }},
      {"large write", [&](auto* x, uint64_t f) { return ntfs_write(x, f, 4096, large.data(), large.size()); }},
      {"grow", [](auto* x, uint64_t f) { return ntfs_set_size(x, f, 300000); }},
      {"shrink", [](auto* x, uint64_t f) { return ntfs_set_size(x, f, 10); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t writes_of_call = 0;
    for (uint64_t n = 0; n == 0 || n <= writes_of_call; ++n) {
      SCOPED_TRACE("failing write " + std::to_string(n));
      open_image(image);
      enable();
      const uint64_t file = lookup(h(), "data.bin");
      const auto before = file_bytes(h(), file);
      now += 1500ms;
      const uint64_t start = device->writes;
      if (n > 0) device->fail_write_at = start + n;
      const int32_t code = c.run(h(), file);
      if (n == 0) {
        ASSERT_EQ(code, 0) << ffi_test::last_error();
        writes_of_call = device->writes - start;
        continue;
      }
      device->fail_write_at = 0;
      if (code == 0) continue;
      EXPECT_EQ(code, -6);
      EXPECT_EQ(ntfs_commit(h()), 0) << ffi_test::last_error();
      // Pieces over 64 KiB go straight to the device: where the large write
      // reached, old bytes, new bytes or zeros; everything else as it was.
      const auto after = file_bytes(h(), file);
      ASSERT_EQ(after.size(), before.size());
      for (size_t i = 0; i < after.size(); ++i)
        if (after[i] != before[i] && (c.what != std::string("large write") || (after[i] != 0x6B && after[i] != 0)))
          ADD_FAILURE() << "byte " << i << " changed";
    }
  }
}

// ---- The namespace through the C interface ----

std::string journal_path() {
  const auto& name = ntfs_core::volume::kJournalFileName;
  return "/" + std::string(name.begin(), name.end());  // ASCII
}

// The tree as the C interface shows it: every item's record view (times
// included), file contents and named streams, one line each.
void describe_item(VolumeHandle* h, uint64_t record, const std::string& path, std::ostream& out) {
  NtfsStat st{};
  ASSERT_EQ(ntfs_stat(h, record, &st), 0) << path << ": " << ffi_test::last_error();
  out << path << " #" << st.record << " in " << st.parent << " kind " << int(st.kind) << " size "
      << st.size << "/" << st.allocated_size << " links " << st.link_count << " flags "
      << st.flags << " times " << st.created_sec << "." << st.created_nsec << " "
      << st.modified_sec << "." << st.modified_nsec << " " << st.changed_sec << "."
      << st.changed_nsec << " " << st.accessed_sec << "." << st.accessed_nsec;
  // The journal file's contents are the journal's own business.
  if (st.kind == NTFS_KIND_FILE && path != journal_path()) {
    std::string data(st.size, '\0');
    size_t got = 0;
    EXPECT_EQ(ntfs_read(h, record, 0, data.data(), data.size(), &got), 0) << path;
    out << " data " << std::hash<std::string>{}(data.substr(0, got));
  }
  std::vector<std::pair<std::string, uint64_t>> streams;
  EXPECT_EQ(ntfs_list_streams(h, record, &streams,
                              [](void* c, const char* name, size_t length, uint64_t size) {
                                static_cast<decltype(streams)*>(c)->emplace_back(
                                    std::string(name, length), size);
                              }),
            0);
  for (const auto& [name, size] : streams) {
    std::string data(size, '\0');
    size_t got = 0;
    EXPECT_EQ(ntfs_read_stream(h, record, name.data(), name.size(), 0, data.data(), data.size(), &got), 0);
    out << " :" << name << " " << std::hash<std::string>{}(data.substr(0, got));
  }
  out << "\n";
  if (st.kind != NTFS_KIND_DIRECTORY) return;
  std::vector<std::pair<std::string, uint64_t>> entries;
  ASSERT_EQ(ntfs_read_dir(h, record, &entries,
                          [](void* c, const char* name, size_t length, const NtfsStat* entry) {
                            static_cast<decltype(entries)*>(c)->emplace_back(
                                std::string(name, length), entry->record);
                          }),
            0)
      << path;
  for (const auto& [name, child] : entries) describe_item(h, child, path + "/" + name, out);
}

std::string tree(VolumeHandle* h) {
  std::ostringstream out;
  describe_item(h, NTFS_ROOT_RECORD, "", out);
  return out.str();
}

// The first line where two trees differ, both ways; empty when equal.
std::string tree_difference(const std::string& a, const std::string& b) {
  std::istringstream x(a), y(b);
  std::string p, q;
  while (true) {
    const bool more_x = bool(std::getline(x, p)), more_y = bool(std::getline(y, q));
    if (!more_x && !more_y) return "";
    if (!more_x || !more_y || p != q) return "-" + p + "\n+" + q;
  }
}

uint64_t lookup_in(VolumeHandle* h, uint64_t directory, const char* name) {
  NtfsStat st{};
  EXPECT_EQ(ntfs_lookup(h, directory, name, std::strlen(name), &st), 0) << name;
  return st.record;
}

int32_t create(VolumeHandle* h, uint64_t directory, const char* name, uint8_t kind, NtfsStat* out = nullptr) {
  NtfsStat ignored{};
  return ntfs_create(h, directory, name, std::strlen(name), kind, out ? out : &ignored);
}

NtfsTime unix_time(int64_t sec, uint32_t nsec) { return NtfsTime{sec, nsec}; }

TEST_F(Changing, NamespaceCallsAreRefusedUntilWritesAreEnabled) {
  const uint64_t hello = lookup(h(), "hello.txt");
  const NtfsTime t{0, 0};
  struct Case {
    const char* what;
    std::function<int32_t()> run;
  };
  const Case cases[] = {
      {"create", [&] { return create(h(), NTFS_ROOT_RECORD, "new", 0); }},
      {"remove", [&] { return ntfs_remove(h(), NTFS_ROOT_RECORD, "hello.txt", 9); }},
      {"remove_stream", [&] { return ntfs_remove_stream(h(), hello, "note", 4); }},
      {"rename", [&] { return ntfs_rename(h(), NTFS_ROOT_RECORD, "hello.txt", 9, NTFS_ROOT_RECORD, "x", 1); }},
      {"set_stream", [&] { return ntfs_set_stream(h(), hello, "s", 1, "d", 1); }},
      {"set_times", [&] { return ntfs_set_times(h(), hello, &t, nullptr, nullptr); }},
      {"enable_journal", [&] { return ntfs_enable_journal(h()); }},
  };
  const auto before = tree(h());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.run(), -11);
    EXPECT_EQ(ffi_test::last_error(), not_safe("writes are not enabled"));
  }
  EXPECT_EQ(tree_difference(tree(h()), before), "");
  EXPECT_EQ(device->writes, 0u);
}

TEST_F(Changing, CreateFillsTheNewItem) {
  enable();
  const auto start = ntfs_ffi::from_ntfs_time(ntfs_ffi::now_ntfs_time());
  NtfsStat file{}, dir{};
  ASSERT_EQ(create(h(), NTFS_ROOT_RECORD, "new.txt", NTFS_KIND_FILE, &file), 0) << ffi_test::last_error();
  EXPECT_EQ(file.kind, NTFS_KIND_FILE);
  EXPECT_EQ(file.link_count, 1);
  EXPECT_EQ(file.size, 0u);
  EXPECT_EQ(file.parent, NTFS_ROOT_RECORD);
  EXPECT_GE(file.created_sec, start.sec);
  for (const auto& [sec, nsec] : {std::pair(file.modified_sec, file.modified_nsec),
                                  std::pair(file.changed_sec, file.changed_nsec),
                                  std::pair(file.accessed_sec, file.accessed_nsec)})
    EXPECT_TRUE(sec == file.created_sec && nsec == file.created_nsec);
  NtfsStat found{};
  ASSERT_EQ(ntfs_lookup(h(), NTFS_ROOT_RECORD, "new.txt", 7, &found), 0);
  EXPECT_TRUE(ffi_test::same_stat(found, file));

  ASSERT_EQ(create(h(), file.parent, "newdir", NTFS_KIND_DIRECTORY, &dir), 0) << ffi_test::last_error();
  EXPECT_EQ(dir.kind, NTFS_KIND_DIRECTORY);
  NtfsStat inner{};
  ASSERT_EQ(create(h(), dir.record, "inner", NTFS_KIND_FILE, &inner), 0) << ffi_test::last_error();
  EXPECT_EQ(inner.parent, dir.record);

  // Refusals of the engine, with their codes and texts.
  EXPECT_EQ(create(h(), NTFS_ROOT_RECORD, "NEW.TXT", NTFS_KIND_FILE), -7);
  EXPECT_EQ(ffi_test::last_error(), "Exists");
  EXPECT_EQ(create(h(), file.record, "x", NTFS_KIND_FILE), -5);  // not a directory
  EXPECT_EQ(create(h(), NTFS_ROOT_RECORD, "", NTFS_KIND_FILE), -10);
}

// Reads failing from each point of a create on: either the call fails and
// nothing was made, or it succeeds and the item is there as reported, also
// when reading it back was what failed.
TEST_F(Changing, CreateNeverFailsForAnItemThatExists) {
  const auto image = device->image;
  uint64_t reads_of_call = 0;
  int failed = 0;
  for (uint64_t n = 0; n == 0 || n <= reads_of_call; ++n) {
    SCOPED_TRACE("failing read " + std::to_string(n));
    open_image(image);
    enable();
    lookup(h(), "hello.txt");  // the root's index read before the call
    const uint64_t start = device->reads;
    if (n > 0) device->fail_reads_from = start + n;
    NtfsStat out{};
    const int32_t code = create(h(), NTFS_ROOT_RECORD, "made.txt", NTFS_KIND_FILE, &out);
    device->fail_reads_from = 0;
    if (n == 0) {
      ASSERT_EQ(code, 0) << ffi_test::last_error();
      reads_of_call = device->reads - start;
      continue;
    }
    NtfsStat found{};
    const int32_t looked = ntfs_lookup(h(), NTFS_ROOT_RECORD, "made.txt", 8, &found);
    if (code == 0) {
      ASSERT_EQ(looked, 0);
      EXPECT_EQ(found.record, out.record);
      EXPECT_EQ(out.kind, NTFS_KIND_FILE);
      EXPECT_EQ(out.parent, NTFS_ROOT_RECORD);
      EXPECT_EQ(out.link_count, 1);
    } else {
      ++failed;
      EXPECT_EQ(code, -6);
      EXPECT_EQ(looked, -5) << "a failed create left its item";
      EXPECT_TRUE(state().pending->empty());
    }
  }
  EXPECT_GT(reads_of_call, 0u);
  EXPECT_GT(failed, 0);
}

// An item that cannot be read back (here: a record not in use) is reported
// as it was made, and the call succeeds.
TEST_F(Changing, ACreatedItemThatCannotBeReadBackIsReportedAsMade) {
  const uint64_t now_ticks = ntfs_ffi::to_ntfs_time(1'700'000'000, 500);
  const NtfsStat made = ntfs_ffi::created_item(volume(), 30, 72, ntfs_core::volume::NodeKind::File, now_ticks);
  EXPECT_EQ(made.record, 30u);
  EXPECT_EQ(made.parent, 72u);
  EXPECT_EQ(made.kind, NTFS_KIND_FILE);
  EXPECT_EQ(made.link_count, 1);
  EXPECT_EQ(made.size, 0u);
  for (const int64_t sec : {made.created_sec, made.modified_sec, made.changed_sec, made.accessed_sec})
    EXPECT_EQ(sec, 1'700'000'000);
  EXPECT_EQ(made.changed_nsec, 500u);
  EXPECT_EQ(ntfs_ffi::created_item(volume(), 30, 72, ntfs_core::volume::NodeKind::Directory, now_ticks).kind,
            NTFS_KIND_DIRECTORY);
  // Readable: the volume's own view.
  const NtfsStat hello = ntfs_ffi::created_item(volume(), 64, 5, ntfs_core::volume::NodeKind::File, now_ticks);
  EXPECT_EQ(hello.size, 13u);
}

TEST_F(Changing, RenameRemoveStreamsAndTimesThroughTheCInterface) {
  enable();
  const uint64_t hello = lookup(h(), "hello.txt");
  NtfsStat d{};
  ASSERT_EQ(create(h(), NTFS_ROOT_RECORD, "d", NTFS_KIND_DIRECTORY, &d), 0);

  ASSERT_EQ(ntfs_rename(h(), NTFS_ROOT_RECORD, "hello.txt", 9, d.record, "moved.txt", 9), 0)
      << ffi_test::last_error();
  NtfsStat st{};
  EXPECT_EQ(ntfs_lookup(h(), NTFS_ROOT_RECORD, "hello.txt", 9, &st), -5);
  EXPECT_EQ(lookup_in(h(), d.record, "moved.txt"), hello);
  EXPECT_EQ(ntfs_rename(h(), NTFS_ROOT_RECORD, "hello.txt", 9, d.record, "again", 5), -5);
  // A directory into itself.
  EXPECT_EQ(ntfs_rename(h(), NTFS_ROOT_RECORD, "d", 1, d.record, "d", 1), -10);

  // Streams: empty data from a null pointer, replaced, removed.
  ASSERT_EQ(ntfs_set_stream(h(), hello, "s", 1, nullptr, 0), 0) << ffi_test::last_error();
  std::vector<std::pair<std::string, uint64_t>> streams;
  const auto list = [&] {
    streams.clear();
    EXPECT_EQ(ntfs_list_streams(h(), hello, &streams, [](void* c, const char* n, size_t l, uint64_t size) {
      static_cast<decltype(streams)*>(c)->emplace_back(std::string(n, l), size);
    }), 0);
    std::sort(streams.begin(), streams.end());
    return streams;
  };
  using Streams = std::vector<std::pair<std::string, uint64_t>>;
  EXPECT_EQ(list(), (Streams{{"note", 21}, {"s", 0}}));
  const std::vector<char> big(100000, 'b');
  ASSERT_EQ(ntfs_set_stream(h(), hello, "s", 1, big.data(), big.size()), 0) << ffi_test::last_error();
  EXPECT_EQ(list(), (Streams{{"note", 21}, {"s", 100000}}));
  std::vector<char> back(big.size());
  size_t got = 0;
  ASSERT_EQ(ntfs_read_stream(h(), hello, "s", 1, 0, back.data(), back.size(), &got), 0);
  EXPECT_EQ(back, big);
  ASSERT_EQ(ntfs_remove_stream(h(), hello, "s", 1), 0) << ffi_test::last_error();
  ASSERT_EQ(ntfs_remove_stream(h(), hello, "note", 4), 0) << ffi_test::last_error();
  EXPECT_EQ(list(), Streams{});
  EXPECT_EQ(ntfs_remove_stream(h(), hello, "note", 4), -5);
  EXPECT_EQ(ffi_test::last_error(), "NotFound");

  // Times: three null pointers still move the MFT change time.
  const NtfsTime created = unix_time(1'000'000'000, 123'456'700), accessed = unix_time(-86400, 0);
  ASSERT_EQ(ntfs_set_times(h(), hello, &created, nullptr, &accessed), 0) << ffi_test::last_error();
  NtfsStat before{}, after{};
  ASSERT_EQ(ntfs_stat(h(), hello, &before), 0);
  EXPECT_EQ(before.created_sec, created.sec);
  EXPECT_EQ(before.created_nsec, created.nsec);
  EXPECT_EQ(before.accessed_sec, accessed.sec);
  const auto moment = ntfs_ffi::from_ntfs_time(ntfs_ffi::now_ntfs_time());
  ASSERT_EQ(ntfs_set_times(h(), hello, nullptr, nullptr, nullptr), 0) << ffi_test::last_error();
  ASSERT_EQ(ntfs_stat(h(), hello, &after), 0);
  EXPECT_GE(after.changed_sec, moment.sec);
  EXPECT_EQ(after.created_sec, before.created_sec);
  EXPECT_EQ(after.modified_sec, before.modified_sec);
  EXPECT_EQ(after.accessed_sec, before.accessed_sec);

  // Removal: a directory must be empty first.
  EXPECT_EQ(ntfs_remove(h(), NTFS_ROOT_RECORD, "d", 1), -8);
  EXPECT_EQ(ffi_test::last_error(), "NotEmpty");
  ASSERT_EQ(ntfs_remove(h(), d.record, "moved.txt", 9), 0) << ffi_test::last_error();
  ASSERT_EQ(ntfs_remove(h(), NTFS_ROOT_RECORD, "d", 1), 0) << ffi_test::last_error();
  EXPECT_EQ(ntfs_stat(h(), hello, &st), -5);

  // Durable and sound: the next mount shows the same tree, and our check is clean.
  const auto shown = tree(h());
  ASSERT_EQ(ntfs_mark_clean(h()), 0) << ffi_test::last_error();
  const auto image = device->image;
  open_image(image);
  EXPECT_EQ(tree_difference(tree(h()), shown), "");
  const auto checked = volume().check();
  ASSERT_TRUE(checked) << checked.error().text();
  EXPECT_TRUE(checked->first.is_clean());
}

// An editor's save through the C interface: a new file renamed over the old
// one in one change, the replaced file then dropped through its orphan name.
// A reader looking the name up all the while never misses it, and the
// replaced file is readable until its orphan name goes.
TEST_F(Changing, RenameOverAFileIsOneChangeThatAReaderNeverSeesMissing) {
  enable();
  ASSERT_EQ(create(h(), NTFS_ROOT_RECORD, "doc.txt", NTFS_KIND_FILE), 0);
  ASSERT_EQ(ntfs_write(h(), lookup(h(), "doc.txt"), 0, "version 0", 9), 0);
  std::atomic<bool> done{false};
  std::atomic<uint64_t> looked{0}, missing{0};
  std::thread reader([&] {
    while (!done) {
      NtfsStat st{};
      const int32_t code = ntfs_lookup(h(), NTFS_ROOT_RECORD, "doc.txt", 7, &st);
      ++looked;
      if (code != 0) ++missing;
    }
  });
  constexpr int kSaves = 60;
  for (int i = 1; i <= kSaves; ++i) {
    const std::string text = "version " + std::to_string(i);
    NtfsStat made{};
    ASSERT_EQ(create(h(), NTFS_ROOT_RECORD, "doc.txt~", NTFS_KIND_FILE, &made), 0) << ffi_test::last_error();
    ASSERT_EQ(ntfs_write(h(), made.record, 0, text.data(), text.size()), 0) << ffi_test::last_error();
    const uint64_t old = lookup(h(), "doc.txt");
    ASSERT_EQ(ntfs_rename(h(), NTFS_ROOT_RECORD, "doc.txt~", 8, NTFS_ROOT_RECORD, "doc.txt", 7), 0)
        << ffi_test::last_error();
    EXPECT_EQ(lookup(h(), "doc.txt"), made.record);
    const std::string orphan = NTFS_ORPHAN_PREFIX + std::to_string(old);
    EXPECT_EQ(lookup(h(), orphan.c_str()), old);
    const auto kept = file_bytes(h(), old);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "version " + std::to_string(i - 1));
    ASSERT_EQ(ntfs_remove(h(), NTFS_ROOT_RECORD, orphan.data(), orphan.size()), 0) << ffi_test::last_error();
    NtfsStat gone{};
    EXPECT_EQ(ntfs_stat(h(), old, &gone), -5);
    if (i % 20 == 0) {
      ASSERT_EQ(ntfs_commit(h()), 0) << ffi_test::last_error();
    }
  }
  while (looked < 1000) std::this_thread::yield();
  done = true;
  reader.join();
  EXPECT_EQ(missing, 0u) << "of " << looked << " lookups";
  const auto now_there = file_bytes(h(), lookup(h(), "doc.txt"));
  EXPECT_EQ(std::string(now_there.begin(), now_there.end()), "version " + std::to_string(kSaves));

  // Kinds that differ, a directory with entries: refused, nothing changed.
  ASSERT_EQ(create(h(), NTFS_ROOT_RECORD, "d", NTFS_KIND_DIRECTORY), 0);
  ASSERT_EQ(create(h(), lookup(h(), "d"), "inner", NTFS_KIND_FILE), 0);
  ASSERT_EQ(create(h(), NTFS_ROOT_RECORD, "e", NTFS_KIND_DIRECTORY), 0);
  EXPECT_EQ(ntfs_rename(h(), NTFS_ROOT_RECORD, "doc.txt", 7, NTFS_ROOT_RECORD, "d", 1), -7);
  EXPECT_EQ(ntfs_rename(h(), NTFS_ROOT_RECORD, "d", 1, NTFS_ROOT_RECORD, "doc.txt", 7), -7);
  EXPECT_EQ(ntfs_rename(h(), NTFS_ROOT_RECORD, "e", 1, NTFS_ROOT_RECORD, "d", 1), -8);
  EXPECT_EQ(ffi_test::last_error(), "NotEmpty");
  ASSERT_EQ(ntfs_mark_clean(h()), 0) << ffi_test::last_error();
  const auto checked = volume().check();
  ASSERT_TRUE(checked) << checked.error().text();
  EXPECT_TRUE(checked->first.is_clean()) << testing::PrintToString(checked->first.problems);
}

TEST_F(Changing, EnableJournalMakesTheJournalFileAndAttachesIt) {
  open_image(ntfs_test::read_image(kVolume));  // no journal file yet
  EXPECT_EQ(ntfs_enable_journal(h()), -11);
  ASSERT_EQ(ntfs_enable_writes(h()), 0);
  ASSERT_EQ(ntfs_enable_journal(h()), 0) << ffi_test::last_error();
  EXPECT_TRUE(volume().writing.journal);
  EXPECT_EQ(ntfs_enable_journal(h()), 0);  // once is enough
  ASSERT_EQ(create(h(), NTFS_ROOT_RECORD, "after", NTFS_KIND_FILE), 0);
  EXPECT_TRUE(volume().has_uncommitted());
  ASSERT_EQ(ntfs_mark_clean(h()), 0) << ffi_test::last_error();
  const auto image = device->image;
  open_image(image);
  EXPECT_TRUE(volume().find_journal_file());
  const auto checked = volume().check();
  ASSERT_TRUE(checked) << checked.error().text();
  EXPECT_TRUE(checked->first.is_clean());
}

TEST_F(Changing, RepairReturnsZeroWhenItFixedWhatItFound) {
  ntfs_test::VolumePatch patch(ntfs_test::read_image(kVolume));
  if (patch.image().empty()) GTEST_SKIP() << "fixture missing";
  patch.set_record_bit(ntfs_test::free_record(patch), true);
  open_image(patch.image());
  {
    const auto checked = volume().check();
    ASSERT_TRUE(checked);
    ASSERT_FALSE(checked->first.is_clean());
  }
  ASSERT_EQ(ntfs_repair(h()), 0) << ffi_test::last_error();
  const auto image = device->image;
  open_image(image);
  const auto checked = volume().check();
  ASSERT_TRUE(checked);
  EXPECT_TRUE(checked->first.is_clean());
  EXPECT_EQ(ntfs_repair(h()), 0) << ffi_test::last_error();  // a clean volume
}

// Every changing call of the namespace, failing at each of its device writes
// in turn after an earlier change has waited a second: a failed call leaves
// nothing of itself staged, the frame's commit at its end takes only the
// earlier change, and the next mount recovers the tree as it was.
TEST_F(Changing, NamespaceCallsFailingAtEachDeviceWriteLeaveNothingOfThemselves) {
  enable();
  ASSERT_EQ(create(h(), NTFS_ROOT_RECORD, "d", NTFS_KIND_DIRECTORY), 0);
  ASSERT_EQ(create(h(), lookup(h(), "d"), "f.txt", NTFS_KIND_FILE), 0);
  ASSERT_EQ(create(h(), NTFS_ROOT_RECORD, "e", NTFS_KIND_DIRECTORY), 0);
  const std::vector<char> big(80 << 10, 'n');
  ASSERT_EQ(ntfs_set_stream(h(), lookup(h(), "hello.txt"), "big", 3, big.data(), big.size()), 0);
  ASSERT_EQ(ntfs_mark_clean(h()), 0) << ffi_test::last_error();
  const auto image = device->image;

  const NtfsTime t = unix_time(1'600'000'000, 0);
  struct Case {
    const char* what;
    std::function<int32_t(VolumeHandle*)> run;
  };
  const Case cases[] = {
      {"create a file", [](auto* x) { return create(x, NTFS_ROOT_RECORD, "new.txt", NTFS_KIND_FILE); }},
      {"create a directory", [](auto* x) { return create(x, lookup(x, "d"), "sub", NTFS_KIND_DIRECTORY); }},
      {"remove a file", [](auto* x) { return ntfs_remove(x, NTFS_ROOT_RECORD, "data.bin", 8); }},
      {"remove a directory", [](auto* x) { return ntfs_remove(x, NTFS_ROOT_RECORD, "e", 1); }},
      {"rename within", [](auto* x) { return ntfs_rename(x, NTFS_ROOT_RECORD, "hello.txt", 9, NTFS_ROOT_RECORD, "renamed.txt", 11); }},
      {"rename across", [](auto* x) { return ntfs_rename(x, NTFS_ROOT_RECORD, "data.bin", 8, lookup(x, "d"), "moved.bin", 9); }},
      {"rename over a file", [](auto* x) { return ntfs_rename(x, NTFS_ROOT_RECORD, "data.bin", 8, NTFS_ROOT_RECORD, "hello.txt", 9); }},
      {"set a small stream", [](auto* x) { return ntfs_set_stream(x, lookup(x, "data.bin"), "s", 1, "small", 5); }},
      {"set a large stream", [&](auto* x) { return ntfs_set_stream(x, lookup(x, "data.bin"), "l", 1, big.data(), big.size()); }},
      {"remove a resident stream", [](auto* x) { return ntfs_remove_stream(x, lookup(x, "hello.txt"), "note", 4); }},
      {"remove a non-resident stream", [](auto* x) { return ntfs_remove_stream(x, lookup(x, "hello.txt"), "big", 3); }},
      {"set times", [&](auto* x) { return ntfs_set_times(x, lookup(x, "data.bin"), &t, &t, nullptr); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int failures = 0;
    for (const bool first_change : {true, false}) {
      SCOPED_TRACE(first_change ? "first change of the mount" : "after an earlier change");
      uint64_t writes_of_call = 0;
      for (uint64_t n = 0; n == 0 || n <= writes_of_call; ++n) {
        SCOPED_TRACE("failing write " + std::to_string(n));
        open_image(image);
        enable();
        if (!first_change) {
          ASSERT_EQ(ntfs_write(h(), lookup(h(), "empty.txt"), 0, "earlier", 7), 0);
        }
        now += 1500ms;
        const auto before = tree(h());
        const uint64_t start = device->writes;
        if (n > 0) device->fail_write_at = start + n;
        const int32_t code = c.run(h());
        device->fail_write_at = 0;
        if (n == 0) {
          ASSERT_EQ(code, 0) << ffi_test::last_error();
          writes_of_call = device->writes - start;
          continue;
        }
        if (code == 0) continue;  // the write that failed was the frame's commit
        ++failures;
        EXPECT_EQ(code, -6);
        EXPECT_EQ(ffi_test::last_error(), "Device(5)");
        EXPECT_TRUE(state().pending->empty());
        EXPECT_EQ(tree_difference(tree(h()), before), "");
        EXPECT_EQ(ntfs_commit(h()), 0) << ffi_test::last_error();
        const auto persisted = device->image;
        open_image(persisted);
        EXPECT_EQ(ntfs_recover(h()), 0) << ffi_test::last_error();
        EXPECT_EQ(tree_difference(tree(h()), before), "");
      }
    }
    EXPECT_GT(failures, 0);
  }
}

// A volume without free clusters: calls that need space fail with NoSpace
// and leave nothing staged; once a removed file's clusters wait for the
// next commit, the frame commits and the call succeeds on its second run.
TEST_F(Changing, NoSpaceLeavesNothingStagedAndReleasedClustersServeTheRetry) {
  enable();
  NtfsStat fill{};
  ASSERT_EQ(create(h(), NTFS_ROOT_RECORD, "fill", NTFS_KIND_FILE, &fill), 0);
  uint64_t free = 0;
  ASSERT_EQ(ntfs_free_bytes(h(), &free), 0);
  const uint64_t cluster = volume().cluster_size();
  int32_t code = -9;
  for (uint64_t size = free; code == -9 && size >= cluster; size -= cluster)
    code = ntfs_set_size(h(), fill.record, size);
  ASSERT_EQ(code, 0) << ffi_test::last_error();
  ASSERT_EQ(ntfs_commit(h()), 0);
  ASSERT_EQ(ntfs_free_bytes(h(), &free), 0);
  ASSERT_LT(free, 64u << 10);

  const uint64_t data = lookup(h(), "data.bin");
  const std::vector<char> big(200 << 10, 'z');
  struct Case {
    const char* what;
    std::function<int32_t()> run;
  };
  const Case cases[] = {
      {"large stream", [&] { return ntfs_set_stream(h(), data, "l", 1, big.data(), big.size()); }},
      {"large write", [&] { return ntfs_write(h(), data, 0, big.data(), big.size()); }},
      // Past the end: the file would grow by a hole, but the written part
      // still needs clusters.
      {"write past the end", [&] { return ntfs_write(h(), data, 1 << 20, big.data(), big.size()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = tree(h());
    now += 1500ms;
    EXPECT_EQ(c.run(), -9);
    EXPECT_EQ(ffi_test::last_error(), "NoSpace");
    EXPECT_FALSE(volume().has_uncommitted());
    EXPECT_EQ(tree_difference(tree(h()), before), "");
  }

  // The removed file's clusters are released at the next commit; the grow
  // fails once, the frame commits, and the second run has the space.
  ASSERT_EQ(ntfs_remove(h(), NTFS_ROOT_RECORD, "fill", 4), 0) << ffi_test::last_error();
  ASSERT_TRUE(volume().has_uncommitted());
  ASSERT_EQ(ntfs_set_size(h(), data, 1 << 20), 0) << ffi_test::last_error();
  ASSERT_EQ(ntfs_write(h(), data, 0, big.data(), big.size()), 0) << ffi_test::last_error();
  ASSERT_EQ(ntfs_mark_clean(h()), 0) << ffi_test::last_error();
  const auto checked = volume().check();
  ASSERT_TRUE(checked);
  EXPECT_TRUE(checked->first.is_clean());
}

}  // namespace
