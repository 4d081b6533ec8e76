// The C interface's frame: open and close, result codes, the per-thread
// last-error text, volume information, free space, time conversion, the
// device callbacks and the exception boundary.
#include <gtest/gtest.h>

#include <climits>
#include <future>
#include <thread>

#include "ffi_support.h"
#include "fill_stat.h"
#include "handle.h"
#include "last_error.h"
#include "ntfs_time.h"

namespace {

using ffi_test::ImageDevice;
using ntfs_core::Error;
using ntfs_core::ErrorKind;

// NTFS time counts 100 ns ticks from 1601; 1970 lies 11,644,473,600 seconds later, times
// 10,000,000 ticks a second.
constexpr uint64_t kTicksOf1970 = 116'444'736'000'000'000;

// Returns a fresh copy of the image; an empty vector stands for a missing fixture, so callers test
// for that before they open it.
std::vector<uint8_t> populated() { return ntfs_test::read_image("populated"); }

// Passes the argument's own spelling on as the name, so the uses below report "image" and not the
// name of the fixture. The bare `if` would capture an `else` written after it.
#define REQUIRE_IMAGE(image) \
  if ((image).empty()) NTFS_FIXTURE_MISSING(#image)

// The populated test volume, opened read-only.
class Populated : public testing::Test {
 protected:
  // The image has to be in the device before the open, which already reads through the callback. A
  // failed assertion here keeps the test body from running with a null handle.
  void SetUp() override {
    device.image = populated();
    if (device.image.empty()) NTFS_FIXTURE_MISSING("populated.img");
    handle_ = ffi_test::open(device);
    ASSERT_TRUE(handle_) << ffi_test::last_error();
  }
  VolumeHandle* h() { return handle_.get(); }

  // Declared before handle_ so that it is destroyed after it: the handle was opened with this
  // device's address as its callback context and must be closed while the device still exists.
  ImageDevice device;
  ffi_test::Handle handle_;
};

// Argument faults return -1 and leave the thread's text alone. Planting a known text first shows
// this: if either call set or cleared the slot, the last comparison would fail.
TEST(VolumeOpen, NullReadOrOutIsArgumentFaultWithoutText) {
  const std::string planted = ffi_test::plant_last_error();
  ASSERT_EQ(planted, "Device(77)");
  ImageDevice device;
  VolumeHandle* h = nullptr;
  EXPECT_EQ(ntfs_volume_open(&device, nullptr, nullptr, nullptr, &h), -1);
  EXPECT_EQ(ntfs_volume_open(&device, ImageDevice::read, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(ffi_test::last_error(), planted);
}

TEST(VolumeOpen, FailuresGiveTheKindsCodeAndTextAndLeaveOutAlone) {
  struct Case {
    const char* what;
    ffi_test::Fault fault;
    int32_t code;
    const char* text;
  };
  // Both kinds of exception come out as errno numbers: bad_alloc as 12, the logic_error as 5, the
  // same number that the Errno case returns directly.
  const Case cases[] = {
      {"boot sector without NTFS identifier", ffi_test::Fault::None, -2, "NotNtfs"},
      {"failing read callback", ffi_test::Fault::Errno, -6, "Device(5)"},
      {"read callback running out of memory", ffi_test::Fault::BadAlloc, -6, "Device(12)"},
      {"read callback throwing", ffi_test::Fault::Logic, -6, "Device(5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ImageDevice device;
    // One MiB of zeros lets the reads of the first case succeed, so the open fails on the content
    // and not on the device.
    device.image.assign(1 << 20, 0);
    device.fault = c.fault;
    // A made-up address that is only compared, never dereferenced. Being non-null, it also catches
    // an open that stores null in the out parameter on failure.
    auto* const sentinel = reinterpret_cast<VolumeHandle*>(uintptr_t(0x1234));
    VolumeHandle* h = sentinel;
    EXPECT_EQ(ntfs_volume_open(&device, ImageDevice::read, nullptr, nullptr, &h), c.code);
    EXPECT_EQ(h, sentinel);
    EXPECT_EQ(ffi_test::last_error(), c.text);
  }
}

TEST(VolumeClose, NullIsNothing) { ntfs_volume_close(nullptr); }

TEST(RootRecord, IsFiveWithoutHandle) { EXPECT_EQ(ntfs_root_record(), 5u); }

// read_only and not_safe_to_write share -11, so a caller can tell these two apart only by the
// last-error text.
TEST(ErrorCode, EveryKindHasItsCode) {
  const std::pair<Error, int32_t> cases[] = {
      {Error::not_ntfs(), -2},          {Error::corrupt("x"), -3},
      {Error::unsupported("x"), -4},    {Error::device(5), -6},
      {Error::not_found(), -5},         {Error::exists(), -7},
      {Error::invalid_name(), -10},     {Error::not_empty(), -8},
      {Error::no_space(), -9},          {Error::read_only(), -11},
      {Error::not_safe_to_write("x"), -11},
  };
  for (const auto& [error, code] : cases) EXPECT_EQ(ntfs_ffi::error_code(error), code) << error.text();
}

TEST(LastError, TextsOfKinds) {
  const std::pair<Error, const char*> cases[] = {
      {Error::not_safe_to_write("volume is marked dirty"), "NotSafeToWrite(\"volume is marked dirty\")"},
      {Error::device(5), "Device(5)"},
      {Error::not_found(), "NotFound"},
      {Error::corrupt("stale directory entry"), "Corrupt(\"stale directory entry\")"},
  };
  for (const auto& [error, text] : cases) {
    // failure() does two things at once: it stores the error's text in the thread's slot and
    // returns its code, so a function can return its result directly.
    EXPECT_EQ(ntfs_ffi::failure(error), ntfs_ffi::error_code(error));
    EXPECT_EQ(ffi_test::last_error(), text);
  }
}

TEST(LastError, CopyIsCutToCapacityAndTerminated) {
  // The slot belongs to the thread, and earlier tests may have left a text in this one. A new
  // thread is sure to start with an empty slot.
  std::thread([] {
    char buffer[64];
    std::memset(buffer, 'x', sizeof buffer);
    ntfs_last_error(buffer, sizeof buffer);  // a thread that never failed
    EXPECT_STREQ(buffer, "");

    // `Corrupt("` is 9 bytes, the detail 19 and `")` 2, which makes 30.
    ntfs_ffi::set_last_error(Error::corrupt("0123456789abcdefghi"));  // 30 bytes
    ASSERT_EQ(ffi_test::last_error().size(), 30u);
    std::memset(buffer, 'x', sizeof buffer);
    ntfs_last_error(buffer, 10);
    // Capacity 10 leaves room for 9 bytes and the terminator. The length argument 9 drops the 0
    // from the literal, so the expected text ends at the opening quote; buffer[10] then shows that
    // nothing is written past the capacity.
    EXPECT_EQ(std::string(buffer, 10), std::string("Corrupt(\"0", 9) + '\0');
    EXPECT_EQ(buffer[10], 'x');

    std::memset(buffer, 'x', sizeof buffer);
    ntfs_last_error(buffer, 1);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[1], 'x');

    std::memset(buffer, 'x', sizeof buffer);
    // With no capacity there is no room even for the terminator, so the buffer stays as it was; a
    // null buffer is ignored whatever capacity is given.
    ntfs_last_error(buffer, 0);
    ntfs_last_error(nullptr, 10);
    EXPECT_EQ(buffer[0], 'x');
  }).join();
}

// A success does not clear the slot, so the text says something about a call only when that call
// returned a failure code.
TEST_F(Populated, SuccessKeepsTheFailuresText) {
  NtfsStat st;
  EXPECT_EQ(ntfs_stat(h(), uint64_t(1) << 40, &st), -5);
  EXPECT_EQ(ffi_test::last_error(), "NotFound");
  EXPECT_EQ(ntfs_stat(h(), 5, &st), 0);
  EXPECT_EQ(ffi_test::last_error(), "NotFound");
}

// The promises force the order: a fails, b fails with another text and ends, and only then a reads
// its slot. With one slot for all threads, a would see Device(77).
TEST(LastError, BelongsToTheThread) {
  std::promise<void> a_failed, b_done;
  std::string seen_by_a;
  std::thread a([&] {
    ImageDevice zeros;
    zeros.image.assign(1 << 20, 0);
    VolumeHandle* h = nullptr;
    // EXPECT and not ASSERT: an early return would skip set_value, and the main thread would wait
    // on a_failed forever.
    EXPECT_EQ(ntfs_volume_open(&zeros, ImageDevice::read, nullptr, nullptr, &h), -2);
    a_failed.set_value();
    b_done.get_future().wait();
    seen_by_a = ffi_test::last_error();
  });
  a_failed.get_future().wait();
  std::thread b([] { EXPECT_EQ(ffi_test::plant_last_error(), "Device(77)"); });
  b.join();
  b_done.set_value();
  a.join();
  EXPECT_EQ(seen_by_a, "NotNtfs");
}

TEST_F(Populated, VolumeInfo) {
  const auto m = ntfs_test::load_manifest("populated");
  NtfsVolumeInfo info;
  // The filler makes any byte that the call leaves unwritten visible, above all in the tail of the
  // name, which must be zero up to the end of the array.
  std::memset(&info, 0xEE, sizeof info);
  ASSERT_EQ(ntfs_volume_info(h(), &info), 0);
  // 65,535 sectors of 512 bytes: 8,191 whole clusters of 4 KiB, the odd
  // sectors left out.
  ASSERT_EQ(m.number("total_sectors"), 65535u);
  EXPECT_EQ(info.total_bytes, 8191u * 4096u);
  EXPECT_EQ(info.cluster_size, 4096u);
  EXPECT_EQ(info.serial, m.number("serial"));
  EXPECT_EQ(info.major_version, 3);
  EXPECT_EQ(info.minor_version, 1);
  EXPECT_EQ(info.dirty, 0);
  EXPECT_STREQ(info.name, "populated");
  for (size_t i = std::strlen("populated"); i < sizeof info.name; ++i) EXPECT_EQ(info.name[i], 0);
  EXPECT_GT(info.free_bytes, 0u);
  EXPECT_LT(info.free_bytes, info.total_bytes);
  EXPECT_EQ(info.free_bytes % 4096, 0u);
  uint64_t free_bytes = 0;
  ASSERT_EQ(ntfs_free_bytes(h(), &free_bytes), 0);
  EXPECT_EQ(free_bytes, info.free_bytes);
}

TEST(VolumeInfo, DirtyVolumeReportsFlagAndVersion) {
  auto image = ntfs_test::read_image("state-base");
  REQUIRE_IMAGE(image);
  // apply_state returns false when no line matches the state; without this check the test would go
  // on with an unpatched image.
  ASSERT_TRUE(ffi_test::apply_state(image, "dirty"));
  ImageDevice device{std::move(image)};
  auto handle = ffi_test::open(device);
  ASSERT_TRUE(handle) << ffi_test::last_error();
  NtfsVolumeInfo info;
  ASSERT_EQ(ntfs_volume_info(handle.get(), &info), 0);
  EXPECT_EQ(info.dirty, 1);
  EXPECT_EQ(info.major_version, 3);
  EXPECT_EQ(info.minor_version, 1);
}

TEST_F(Populated, InfoAndFreeBytesNullArgumentsAreFaultsWithoutText) {
  const std::string planted = ffi_test::plant_last_error();
  NtfsVolumeInfo info;
  uint64_t free_bytes = 0;
  EXPECT_EQ(ntfs_volume_info(nullptr, &info), -1);
  EXPECT_EQ(ntfs_volume_info(h(), nullptr), -1);
  EXPECT_EQ(ntfs_free_bytes(nullptr, &free_bytes), -1);
  EXPECT_EQ(ntfs_free_bytes(h(), nullptr), -1);
  EXPECT_EQ(ffi_test::last_error(), planted);
}

TEST_F(Populated, InfoFailureWritesNothing) {
  // The fault is set only after SetUp has opened the volume. It takes effect because the free
  // count has not been made yet on this handle; a kept count would be returned without a read.
  device.fault = ffi_test::Fault::Errno;
  device.fault_errno = 6;
  NtfsVolumeInfo info;
  std::memset(&info, 0xEE, sizeof info);
  uint64_t free_bytes = 99;
  EXPECT_EQ(ntfs_free_bytes(h(), &free_bytes), -6);
  EXPECT_EQ(ffi_test::last_error(), "Device(6)");
  EXPECT_EQ(free_bytes, 99u);
  EXPECT_EQ(ntfs_volume_info(h(), &info), -6);
  // The serial still holds the filler, so the info struct is not partly filled when the free count
  // fails.
  EXPECT_EQ(info.serial, 0xEEEEEEEEEEEEEEEEull);
}

// $Bitmap is counted once per handle, with or without a write function: it
// changes only through the allocator, which keeps the count current.
TEST(FreeBytes, CountedOnce) {
  auto image = populated();
  REQUIRE_IMAGE(image);
  for (bool with_write : {false, true}) {
    SCOPED_TRACE(with_write ? "with write function" : "read-only");
    ImageDevice device{image};
    auto handle = ffi_test::open(device, with_write);
    ASSERT_TRUE(handle);
    uint64_t first = 0, again = 0;
    NtfsVolumeInfo info;
    ASSERT_EQ(ntfs_volume_info(handle.get(), &info), 0);
    ASSERT_EQ(ntfs_free_bytes(handle.get(), &first), 0);
    // volume_info has already made the count by now. The device counts successful reads, so an
    // unchanged number after the next call means that the answer came from the handle.
    const uint64_t reads_after_first = device.reads;
    ASSERT_EQ(ntfs_free_bytes(handle.get(), &again), 0);
    EXPECT_EQ(again, first);
    EXPECT_EQ(info.free_bytes, first);
    EXPECT_EQ(device.reads, reads_after_first);
  }
}

TEST(VolumeLabel, CutToWholeCharacters) {
  std::string cyrillic;
  for (int i = 0; i < 100; ++i) cyrillic += "\xD0\x96";  // 200 bytes, 100 characters
  std::string three_byte;
  for (int i = 0; i < 50; ++i) three_byte += "\xE2\x82\xAC";  // 150 bytes
  // The 128-byte field holds 127 bytes and a terminator. With two-byte characters, byte 127 would
  // be half of the 64th, so the cut falls at 126 (63 characters); with three-byte ones also at 126
  // (42 characters).
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"populated", "populated"},
      {std::string(200, 'a'), std::string(127, 'a')},
      {cyrillic, cyrillic.substr(0, 126)},
      {three_byte, three_byte.substr(0, 126)},
      {std::string(127, 'b'), std::string(127, 'b')},
  };
  for (const auto& [label, expected] : cases) {
    char name[128];
    std::memset(name, 'x', sizeof name);
    ntfs_ffi::copy_label(label, name);
    EXPECT_EQ(std::string(name), expected);
    for (size_t i = expected.size(); i < sizeof name; ++i) ASSERT_EQ(name[i], 0);
  }
}

TEST(NtfsTime, FromTicks) {
  // The second case is 12,345,678 ticks after 1970, so 1 s and 2,345,678 ticks of 100 ns. One tick
  // before 1970 rounds the seconds down to -1 and keeps the nanoseconds positive. UINT64_MAX
  // leaves 9,551,615 ticks over its last whole second.
  const std::pair<uint64_t, ntfs_ffi::UnixTime> cases[] = {
      {0, {-11'644'473'600, 0}},
      {116'444'736'012'345'678, {1, 234'567'800}},
      {kTicksOf1970, {0, 0}},
      {kTicksOf1970 - 1, {-1, 999'999'900}},
      {UINT64_MAX, {1'844'674'407'370 - 11'644'473'600, 955'161'500}},
  };
  for (const auto& [ticks, unix_time] : cases) {
    const auto got = ntfs_ffi::from_ntfs_time(ticks);
    EXPECT_EQ(got.sec, unix_time.sec) << ticks;
    EXPECT_EQ(got.nsec, unix_time.nsec) << ticks;
  }
}

TEST(NtfsTime, ToTicksClampsAndSaturates) {
  // The last Unix second whose start still fits in 64 bits of ticks; only 9,551,615 more ticks fit
  // after it.
  const int64_t last_whole = int64_t(UINT64_MAX / 10'000'000) - 11'644'473'600;
  struct Case {
    int64_t sec;
    uint32_t nsec;
    uint64_t ticks;
  };
  // Seconds before 1601 are clamped to 1601, and the nanoseconds still count: 700 ns give 7 ticks,
  // 4,294,967,295 ns give 42,949,672. Those same 42,949,672 ticks added to last_whole exceed the
  // 9,551,615 left, so the result saturates.
  const Case cases[] = {
      {0, 0, kTicksOf1970},
      {1, 234'567'800, 116'444'736'012'345'678},
      {-20'000'000'000, 700, 7},  // before 1601: 1601 plus the nanosecond ticks
      {-11'644'473'600, 0, 0},
      {-11'644'473'601, 0, 0},
      {0, 1'500'000'000, kTicksOf1970 + 15'000'000},  // an nsec above a second adds its ticks
      {INT64_MIN, 4'294'967'295u, 42'949'672},
      {last_whole, 0, uint64_t(last_whole + 11'644'473'600) * 10'000'000},
      {last_whole, 4'294'967'295u, UINT64_MAX},  // the sum passes the last tick
      {last_whole + 1, 0, UINT64_MAX},
      {INT64_MAX, 999'999'999, UINT64_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(ntfs_ffi::to_ntfs_time(c.sec, c.nsec), c.ticks) << c.sec;
}

TEST(NtfsTime, RoundTripAndNow) {
  for (uint64_t ticks : {uint64_t(0), kTicksOf1970, uint64_t(132'223'104'000'000'000), uint64_t(1) << 62}) {
    const auto t = ntfs_ffi::from_ntfs_time(ticks);
    EXPECT_EQ(ntfs_ffi::to_ntfs_time(t.sec, t.nsec), ticks);
  }
  const uint64_t now = ntfs_ffi::now_ntfs_time();
  // Depends on the clock of the machine that runs the test.
  EXPECT_GT(now, 132'223'104'000'000'000u);  // after 2020-01-01
}

TEST(FillStat, KindsAndFields) {
  ntfs_core::volume::Stat s;
  s.record = 70, s.parent = 64, s.size = 10'000, s.allocated_size = 12'288;
  s.created = 116'444'736'012'345'678, s.modified = 0, s.changed = kTicksOf1970, s.accessed = 10;
  s.attributes = 0x20, s.link_count = 3;
  const NtfsStat st = ntfs_ffi::fill_stat(s);
  EXPECT_EQ(st.record, 70u);
  EXPECT_EQ(st.parent, 64u);
  EXPECT_EQ(st.size, 10'000u);
  EXPECT_EQ(st.allocated_size, 12'288u);
  EXPECT_EQ(st.created_sec, 1);
  EXPECT_EQ(st.created_nsec, 234'567'800u);
  EXPECT_EQ(st.modified_sec, -11'644'473'600);
  EXPECT_EQ(st.changed_sec, 0);
  EXPECT_EQ(st.accessed_nsec, 1000u);
  EXPECT_EQ(st.flags, 0x20u);
  EXPECT_EQ(st.link_count, 3);
  EXPECT_EQ(st.kind, NTFS_KIND_FILE);

  struct Case {
    uint32_t tag;
    bool directory;
    uint8_t kind;
  };
  // 0xA000000C gives kind 2 with or without the directory flag, and 0xA0000003 gives it for a
  // directory. The other two tags leave the choice to is_directory, as no tag does: 0 for a file,
  // 1 for a directory.
  const Case cases[] = {
      {0, false, 0}, {0, true, 1}, {0xA000000C, false, 2}, {0xA000000C, true, 2},
      {0xA0000003, true, 2}, {0x80000017, false, 0}, {0xA000001D, true, 1},
  };
  for (const auto& c : cases) {
    s.reparse_tag = c.tag, s.is_directory = c.directory;
    EXPECT_EQ(ntfs_ffi::fill_stat(s).kind, c.kind) << std::hex << c.tag;
  }
}

// Records the arguments of the latest call and returns a preset result. write and flush go through
// read, so a single counter covers all three callbacks.
struct CallbackLog {
  int32_t result = 0;
  void* context = nullptr;
  uint64_t offset = 0;
  size_t length = 0;
  int calls = 0;
  static int32_t read(void* c, uint64_t offset, void*, size_t length) {
    auto& log = *static_cast<CallbackLog*>(c);
    log.context = c, log.offset = offset, log.length = length, ++log.calls;
    return log.result;
  }
  static int32_t write(void* c, uint64_t offset, const void*, size_t length) {
    return read(c, offset, nullptr, length);
  }
  static int32_t flush(void* c) { return read(c, 0, nullptr, 0); }
};

TEST(DeviceCallbacks, PassNumbersThroughAndDefaultMissingFunctions) {
  CallbackLog log;
  log.result = 13;
  uint8_t byte = 0;
  ntfs_ffi::DeviceCallbacks full(CallbackLog::read, &log, CallbackLog::write, CallbackLog::flush);
  EXPECT_EQ(full.read(4096, &byte, 1), 13);
  EXPECT_EQ(log.context, &log);
  EXPECT_EQ(log.offset, 4096u);
  EXPECT_EQ(full.write(8192, &byte, 1), 13);
  EXPECT_EQ(log.offset, 8192u);
  EXPECT_EQ(full.flush(), 13);
  EXPECT_EQ(log.calls, 3);
  EXPECT_TRUE(full.can_write());

  // Without a write function a write gives 30, while a missing flush counts as success. The call
  // count staying at 3 shows that neither reached the log.
  ntfs_ffi::DeviceCallbacks read_only(CallbackLog::read, &log, nullptr, nullptr);
  EXPECT_EQ(read_only.write(0, &byte, 1), 30);
  EXPECT_EQ(read_only.flush(), 0);
  EXPECT_EQ(log.calls, 3);
  EXPECT_FALSE(read_only.can_write());
}

// Exceptions from inside a body (here: from the read callback) end at the C
// boundary as Device errors, with the lock released.
TEST_F(Populated, ExceptionsBecomeDeviceErrors) {
  const std::pair<ffi_test::Fault, const char*> cases[] = {
      {ffi_test::Fault::BadAlloc, "Device(12)"},
      {ffi_test::Fault::Logic, "Device(5)"},
  };
  const uint64_t file = ntfs_test::load_manifest("populated").find("plain/text-300k.txt")->mft;
  uint64_t offset = 0;  // data is never cached: each read reaches the device
  for (const auto& [fault, text] : cases) {
    device.fault = fault;
    char buffer[4096];
    // A marker value: the count must stay untouched when the read fails.
    size_t got = 99;
    EXPECT_EQ(ntfs_read(h(), file, offset, buffer, sizeof buffer, &got), -6);
    EXPECT_EQ(ffi_test::last_error(), text);
    EXPECT_EQ(got, 99u);
    offset += 65536;
  }
  device.fault = ffi_test::Fault::None;
  // Taking the lock succeeds only if both failed reads released it. It is given back at once so
  // that the handle is not closed with its lock held.
  EXPECT_TRUE(h()->volume_lock.try_lock());
  h()->volume_lock.unlock();
}

}  // namespace
