// The changing functions and their frame: argument checks before anything
// runs, the write gate, commits, the clean mark and recovery through the C
// interface; the one-second commit on a driven clock, the NoSpace retry, and
// failed calls that leave nothing of themselves staged.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "changing_frame.h"
#include "ffi_support.h"
#include "handle.h"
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

}  // namespace
