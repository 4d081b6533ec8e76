// The C interface's reading functions: argument faults, usable records,
// lookup, data, listing, link targets and named streams, on the populated
// test volume (record numbers from its manifest).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ffi_support.h"
#include "handle.h"

namespace {

using ffi_test::ImageDevice;

// Holds one callback's data by value, so a test can go on using the entries after the listing call
// has returned.
struct Listed {
  std::string name;
  NtfsStat stat;
};

// The context must be a std::vector<Listed>; the cast is unchecked, so a wrong pointer would still
// compile. The string is built from pointer and length, so the name needs no terminating NUL.
void collect_entry(void* context, const char* name, size_t length, const NtfsStat* stat) {
  static_cast<std::vector<Listed>*>(context)->push_back({std::string(name, length), *stat});
}

// Expects a different context type from collect_entry: a vector of name and size pairs. The
// collector and the vector have to be matched by hand at the call.
void collect_stream(void* context, const char* name, size_t length, uint64_t size) {
  static_cast<std::vector<std::pair<std::string, uint64_t>>*>(context)->emplace_back(
      std::string(name, length), size);
}

// Each test gets its own image bytes and manifest, and opens the volume lazily through h(). A test
// that needs a damaged volume therefore patches first and calls h() or list() afterwards. The
// codes expected below are 0 for success, -1 argument fault, -3 corrupt, -4 unsupported, -5 not
// found and -6 device failure.
class Reading : public testing::Test {
 protected:
  void SetUp() override {
    device_.image = ntfs_test::read_image("populated");
    if (device_.image.empty()) NTFS_FIXTURE_MISSING("populated.img");
    manifest_ = ntfs_test::load_manifest("populated");
  }

  // Opens the image as it is now (patch device_.image before).
  VolumeHandle* h() {
    // The first call opens and later calls return the same handle, so what a handle has already
    // read can carry over between calls in one test. This lazy step takes no lock, so it must be
    // done before threads start.
    if (!handle_) handle_ = ffi_test::open(device_);
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and cannot be
    // used in a function that returns one.
    EXPECT_TRUE(handle_) << ffi_test::last_error();
    return handle_.get();
  }

  // Reads the manifest alone and does not open the volume, so it can be used while choosing what
  // to patch. An unknown path fails the test but still returns 0, which is the number of $MFT, so
  // later checks may then report on that record.
  uint64_t record(std::string_view path) {
    const auto* row = manifest_.find(path);
    EXPECT_NE(row, nullptr) << path;
    return row != nullptr ? row->mft : 0;
  }

  // Changes a u16 in the header of a record's on-disk image.
  void patch_record(uint64_t number, size_t field, uint16_t value) {
    auto at = ffi_test::record_offset(device_.image, number);
    // A failure here leaves this helper, not the calling test, which runs on with the image
    // unpatched.
    ASSERT_TRUE(at) << number;
    ntfs_core::bytes::store_u16(device_.image.data() + *at + field, value);
  }

  // Goes through h(), so the first call opens the volume. If the listing fails, the test is marked
  // failed and the vector holds whatever was collected until then.
  std::vector<Listed> list(uint64_t directory) {
    std::vector<Listed> out;
    EXPECT_EQ(ntfs_read_dir(h(), directory, &out, collect_entry), 0) << ffi_test::last_error();
    return out;
  }

  // Declared before handle_ on purpose: members are destroyed in reverse order, so the handle goes
  // before the device it was opened on.
  ImageDevice device_;
  ntfs_test::Manifest manifest_;
  ffi_test::Handle handle_;
};

TEST_F(Reading, NullRequiredPointersAreArgumentFaultsWithoutText) {
  // Opened before the text is planted, so that nothing done while opening comes between the
  // planted text and the calls under test.
  VolumeHandle* const v = h();
  // The planted text is a marker. If it is still the last error after a call, that call reported
  // its fault by code alone.
  const std::string planted = ffi_test::plant_last_error();
  NtfsStat st;
  char buffer[16];
  size_t n = 0;
  const uint64_t file = record("plain/hello.txt");
  // Each row spoils one argument and keeps the others usable, so the -1 can be put down to the
  // argument named. A null buffer is refused even for length 0, and a stream name of length 0 is
  // refused although its pointer is valid.
  const std::pair<const char*, std::function<int32_t()>> calls[] = {
      {"stat h", [&] { return ntfs_stat(nullptr, 5, &st); }},
      {"stat out", [&] { return ntfs_stat(v, 5, nullptr); }},
      {"lookup h", [&] { return ntfs_lookup(nullptr, 5, "plain", 5, &st); }},
      {"lookup name", [&] { return ntfs_lookup(v, 5, nullptr, 5, &st); }},
      {"lookup out", [&] { return ntfs_lookup(v, 5, "plain", 5, nullptr); }},
      {"read h", [&] { return ntfs_read(nullptr, file, 0, buffer, 1, &n); }},
      {"read buffer", [&] { return ntfs_read(v, file, 0, nullptr, 1, &n); }},
      {"read buffer, length 0", [&] { return ntfs_read(v, file, 0, nullptr, 0, &n); }},
      {"read got", [&] { return ntfs_read(v, file, 0, buffer, 1, nullptr); }},
      {"read_dir h", [&] { return ntfs_read_dir(nullptr, 5, nullptr, collect_entry); }},
      {"read_dir callback", [&] { return ntfs_read_dir(v, 5, nullptr, nullptr); }},
      {"read_link h", [&] { return ntfs_read_link(nullptr, file, buffer, 16, &n); }},
      {"read_link buffer", [&] { return ntfs_read_link(v, file, nullptr, 16, &n); }},
      {"read_link length", [&] { return ntfs_read_link(v, file, buffer, 16, nullptr); }},
      {"read_stream h", [&] { return ntfs_read_stream(nullptr, file, "s", 1, 0, buffer, 1, &n); }},
      {"read_stream name", [&] { return ntfs_read_stream(v, file, nullptr, 1, 0, buffer, 1, &n); }},
      {"read_stream buffer", [&] { return ntfs_read_stream(v, file, "s", 1, 0, nullptr, 1, &n); }},
      {"read_stream got", [&] { return ntfs_read_stream(v, file, "s", 1, 0, buffer, 1, nullptr); }},
      {"read_stream empty name", [&] { return ntfs_read_stream(v, file, "s", 0, 0, buffer, 1, &n); }},
      {"list_streams h", [&] { return ntfs_list_streams(nullptr, file, nullptr, collect_stream); }},
      {"list_streams callback", [&] { return ntfs_list_streams(v, file, nullptr, nullptr); }},
  };
  for (const auto& [what, call] : calls) {
    EXPECT_EQ(call(), -1) << what;
    EXPECT_EQ(ffi_test::last_error(), planted) << what;
  }
  // n was passed by address to many of the calls, so this also shows that no refused call left a
  // nonzero count in it.
  EXPECT_EQ(n, 0u);
}

TEST_F(Reading, NamesThatAreNotUtf8AreNotFoundWithoutText) {
  VolumeHandle* const v = h();
  const std::string planted = ffi_test::plant_last_error();
  NtfsStat st;
  char buffer[16];
  size_t n = 0;
  // Four ways to be malformed: a byte that UTF-8 does not use, a two-byte sequence cut short, an
  // overlong form (C0 AF would decode to 2F, a slash), and an encoded surrogate (ED A0 80 would be
  // D800).
  for (std::string_view bad : {"\xFF", "caf\xC3", "\xC0\xAF", "a\xED\xA0\x80"}) {
    // The same code as for a name that does not exist, but without the "NotFound" text that a
    // well-formed missing name sets.
    EXPECT_EQ(ntfs_lookup(v, 5, bad.data(), bad.size(), &st), -5);
    EXPECT_EQ(ntfs_read_stream(v, record("streams/file.txt"), bad.data(), bad.size(), 0, buffer,
                               sizeof buffer, &n), -5);
    EXPECT_EQ(ffi_test::last_error(), planted);
  }
}

TEST_F(Reading, StatOfRootAndSystemRecords) {
  NtfsStat st;
  // Record 5 is the root directory in NTFS; the other tests use the number directly as well.
  ASSERT_EQ(ntfs_stat(h(), 5, &st), 0);
  EXPECT_EQ(st.kind, NTFS_KIND_DIRECTORY);
  EXPECT_EQ(st.record, 5u);
  // The root is its own parent, so code that climbs through parents must stop when record and
  // parent are equal.
  EXPECT_EQ(st.parent, 5u);
  // The value is 2020-01-01 00:00:00 UTC in Unix seconds.
  EXPECT_EQ(st.created_sec, 1577836800);  // the fill's time
  ASSERT_EQ(ntfs_stat(h(), 0, &st), 0);   // $MFT, stat'ed like any other
  EXPECT_EQ(st.kind, NTFS_KIND_FILE);
  EXPECT_GT(st.size, 0u);
}

TEST_F(Reading, RecordsThatAreNotItemsAreNotFound) {
  // Extension records of the fragmented file (one holds $DATA, one a name).
  const uint64_t fragmented = record("frag/fragmented.bin");
  struct Case {
    const char* what;
    uint64_t number;
  };
  const Case cases[] = {
      {"extension record", fragmented + 1},
      {"extension record", fragmented + 2},
      {"past the end of $MFT", uint64_t(1) << 40},
      {"freed record", record("plain/hello.txt")},
  };
  // Clearing the flags also clears the in-use bit, which makes the record a freed one. This has to
  // come before the loop, where the first h() opens the volume.
  patch_record(record("plain/hello.txt"), ntfs_core::record::kFlagsOffset, 0);
  for (const auto& c : cases) {
    NtfsStat st;
    // A fill pattern that a real answer would not contain: if st.record still reads as eight AB
    // bytes, the failed call did not write it.
    std::memset(&st, 0xAB, sizeof st);
    EXPECT_EQ(ntfs_stat(h(), c.number, &st), -5) << c.what;
    EXPECT_EQ(ffi_test::last_error(), "NotFound") << c.what;
    EXPECT_EQ(st.record, 0xABABABABABABABABull) << c.what;
  }
}

// $MFT's own extension records carry a base reference (record 0, sequence
// 1) whose number part is 0, like a base record's.
TEST(ReadingMftAttributeList, ExtensionRecordsOfMftAreNotFound) {
  ImageDevice device{ntfs_test::read_image("mft-attrlist")};
  if (device.image.empty()) NTFS_FIXTURE_MISSING("mft-attrlist.img");
  auto h = ffi_test::open(device);
  ASSERT_TRUE(h) << ffi_test::last_error();
  NtfsStat st;
  // Judging by the number part alone would take these two for base records and let the stat
  // succeed.
  for (uint64_t extension : {15, 16}) {
    EXPECT_EQ(ntfs_stat(h.get(), extension, &st), -5) << extension;
    EXPECT_EQ(ffi_test::last_error(), "NotFound");
  }
  // The base record must still answer, so a rule that refused everything belonging to $MFT would
  // fail here.
  EXPECT_EQ(ntfs_stat(h.get(), 0, &st), 0);
  EXPECT_EQ(st.link_count, 1);
}

TEST_F(Reading, LookupFindsNamesByCaseRules) {
  const uint64_t dir = record("case");
  // ABC and abc exist side by side, so an exact match must win over one that ignores case.
  // MIXED.TXT has no exact match and falls back to Mixed.Txt.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"ABC", "case/ABC"}, {"abc", "case/abc"}, {"Mixed.Txt", "case/Mixed.Txt"},
      {"MIXED.TXT", "case/Mixed.Txt"},
  };
  for (const auto& [name, path] : cases) {
    NtfsStat st;
    ASSERT_EQ(ntfs_lookup(h(), dir, name.data(), name.size(), &st), 0) << name;
    EXPECT_EQ(st.record, record(path)) << name;
    EXPECT_EQ(st.parent, dir);
  }
}

TEST_F(Reading, LookupOfASystemFileInTheRoot) {
  NtfsStat st;
  // System files can be looked up by name even though the root listing leaves them out.
  ASSERT_EQ(ntfs_lookup(h(), 5, "$MFT", 4, &st), 0);
  EXPECT_EQ(st.record, 0u);
}

TEST_F(Reading, LookupFailures) {
  const uint64_t plain = record("plain");
  const uint64_t hello = record("plain/hello.txt");
  NtfsStat st;
  EXPECT_EQ(ntfs_lookup(h(), plain, "missing", 7, &st), -5);
  EXPECT_EQ(ffi_test::last_error(), "NotFound");
  EXPECT_EQ(ntfs_lookup(h(), hello, "x", 1, &st), -5);  // not a directory
  EXPECT_EQ(ffi_test::last_error(), "NotFound");
  // A directory number past the end of $MFT gives the same code as a missing name or a record that
  // is not a directory.
  EXPECT_EQ(ntfs_lookup(h(), uint64_t(1) << 40, "x", 1, &st), -5);
}

TEST_F(Reading, LookupOfAReusedRecordIsAStaleEntry) {
  const uint64_t hello = record("plain/hello.txt");
  auto at = ffi_test::record_offset(device_.image, hello);
  ASSERT_TRUE(at);
  const uint16_t sequence =
      ntfs_core::bytes::load_u16(device_.image.data() + *at + ntfs_core::record::kSequenceOffset);
  // The directory entry still holds the old sequence number in its reference, so after this change
  // it points to an earlier use of the record. The cast wraps 65535 to 0.
  patch_record(hello, ntfs_core::record::kSequenceOffset, uint16_t(sequence + 1));
  NtfsStat st;
  std::memset(&st, 0xAB, sizeof st);
  // Differs from a freed record, which is -5: here the record is in use but is no longer the one
  // the entry meant.
  EXPECT_EQ(ntfs_lookup(h(), record("plain"), "hello.txt", 9, &st), -3);
  EXPECT_EQ(ffi_test::last_error(), "Corrupt(\"stale directory entry\")");
  EXPECT_EQ(st.record, 0xABABABABABABABABull);
}

TEST_F(Reading, LookupOfAFreedRecordIsNotFound) {
  // The sequence number is left as it was, so the reference still matches and the result is not
  // found instead of a stale entry.
  patch_record(record("plain/hello.txt"), ntfs_core::record::kFlagsOffset, 0);
  NtfsStat st;
  EXPECT_EQ(ntfs_lookup(h(), record("plain"), "hello.txt", 9, &st), -5);
  EXPECT_EQ(ffi_test::last_error(), "NotFound");
}

TEST_F(Reading, ReadEdges) {
  const uint64_t hello = record("plain/hello.txt");  // 13 bytes
  char buffer[64];
  // Set to 99 before calls so that a 0 afterwards proves the call stored the count itself.
  size_t got = 99;
  EXPECT_EQ(ntfs_read(h(), hello, 0, buffer, 0, &got), 0);
  EXPECT_EQ(got, 0u);
  got = 99;
  // An offset equal to the size is a successful read of nothing, and so is one far beyond it.
  EXPECT_EQ(ntfs_read(h(), hello, 13, buffer, sizeof buffer, &got), 0);
  EXPECT_EQ(got, 0u);
  got = 99;
  EXPECT_EQ(ntfs_read(h(), hello, uint64_t(1) << 62, buffer, sizeof buffer, &got), 0);
  EXPECT_EQ(got, 0u);
  ASSERT_EQ(ntfs_read(h(), hello, 7, buffer, sizeof buffer, &got), 0);
  // 13 bytes less the offset 7 leaves 6; a short count is how a read reports the end of the data.
  EXPECT_EQ(got, 6u);
  // Offsets whose end would wrap, on resident, non-resident, compressed and
  // sparse data and on a named stream.
  for (const char* path : {"plain/hello.txt", "plain/text-300k.txt", "compressed/text-300k.txt",
                           "sparse/holes.bin"}) {
    got = 99;
    // With a 64-byte buffer the end would wrap to 55. A bounds check on that sum would find it
    // inside the 300k files and go on to read.
    EXPECT_EQ(ntfs_read(h(), record(path), UINT64_MAX - 8, buffer, sizeof buffer, &got), 0) << path;
    EXPECT_EQ(got, 0u) << path;
  }
  got = 99;
  EXPECT_EQ(ntfs_read_stream(h(), record("streams/file.txt"), "large", 5, UINT64_MAX - 8, buffer,
                             sizeof buffer, &got), 0);
  EXPECT_EQ(got, 0u);

  got = 99;
  // A directory is not readable as a file, and the failed call leaves the count alone.
  EXPECT_EQ(ntfs_read(h(), record("plain"), 0, buffer, sizeof buffer, &got), -5);
  EXPECT_EQ(ffi_test::last_error(), "NotFound");
  EXPECT_EQ(got, 99u);

  // $Secure keeps its data in named streams only: no unnamed $DATA.
  EXPECT_EQ(ntfs_read(h(), 9, 0, buffer, sizeof buffer, &got), 0);
  // Missing unnamed data reads as empty with success, unlike the directory above. The count was
  // still 99 before this call, so the 0 was written by it.
  EXPECT_EQ(got, 0u);

  // A reparse point other than a link or system compression.
  EXPECT_EQ(ntfs_read(h(), record("links/wsl"), 0, buffer, sizeof buffer, &got), -4);
  EXPECT_EQ(ffi_test::last_error(), "Unsupported(\"file with reparse point\")");
}

TEST_F(Reading, DeviceFailureInABody) {
  // The volume must be open before the fault is set, since opening reads from the device too.
  VolumeHandle* const v = h();
  device_.fault = ffi_test::Fault::Errno;
  device_.fault_errno = 7;
  char buffer[4096];
  size_t got = 99;
  EXPECT_EQ(ntfs_read(v, record("plain/text-300k.txt"), 0, buffer, sizeof buffer, &got), -6);
  // The number in the text is the device's own error code, passed through unchanged.
  EXPECT_EQ(ffi_test::last_error(), "Device(7)");
  EXPECT_EQ(got, 99u);
}

TEST_F(Reading, RootListingLeavesOutSystemRecordsAndItself) {
  std::set<std::string> expected;
  // Keeps the top-level paths: "." is the root itself, a slash marks something deeper, and a colon
  // marks a named stream.
  for (const auto& row : manifest_.rows)
    if (row.path != "." && row.path.find('/') == std::string::npos &&
        row.path.find(':') == std::string::npos)
      expected.insert(row.path);
  std::set<std::string> got;
  for (const auto& e : list(5)) {
    // NTFS sets aside the records below 24 for its own use, so nothing the user created should
    // have a lower number.
    EXPECT_GE(e.stat.record, 24u) << e.name;
    EXPECT_EQ(e.stat.parent, 5u);
    got.insert(e.name);
  }
  EXPECT_EQ(got, expected);
}

TEST_F(Reading, ListingDescribesEntriesFromTheIndex) {
  const auto entries = list(record("hardlinks/two"));
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& e : entries) {
    // The index entry does not carry the number of names, so a listing gives 1. A caller that
    // needs the true count must stat the record.
    EXPECT_EQ(e.stat.link_count, 1) << e.name;  // the record has two names
    EXPECT_EQ(e.stat.kind, NTFS_KIND_FILE);
    EXPECT_EQ(e.stat.size, 10u);
  }
  for (const auto& e : list(record("plain"))) {
    if (e.name != "deep" && e.name != "empty-dir") continue;
    EXPECT_EQ(e.stat.kind, NTFS_KIND_DIRECTORY) << e.name;
    EXPECT_EQ(e.stat.size, 0u) << e.name;
    EXPECT_EQ(e.stat.flags & 0x10000000u, 0u) << e.name;
  }
  // A subdirectory's entries in index order.
  const auto names = list(record("case"));
  // Kept in a vector because the order itself is checked; a set would sort the names and hide a
  // wrong order.
  std::vector<std::string> order;
  for (const auto& e : names) order.push_back(e.name);
  EXPECT_EQ(order, (std::vector<std::string>{"ABC", "abc", "Mixed.Txt"}));
}

TEST_F(Reading, ListingDescribesLinksFromTheirRecords) {
  const uint64_t links = record("links");
  for (const auto& e : list(links)) {
    const auto* row = manifest_.find("links/" + e.name);
    ASSERT_NE(row, nullptr) << e.name;
    // Only symlinks and junctions are reported as links from their records; other kinds in this
    // directory are passed over.
    if (row->kind != "symlink" && row->kind != "junction") continue;
    EXPECT_EQ(e.stat.kind, NTFS_KIND_LINK) << e.name;
    EXPECT_EQ(e.stat.size, row->size) << e.name;  // the target's length
    NtfsStat st;
    ASSERT_EQ(ntfs_stat(h(), e.stat.record, &st), 0);
    // For links the listing agrees with ntfs_stat in full, unlike ordinary files, whose listed
    // link count may differ.
    EXPECT_TRUE(ffi_test::same_stat(st, e.stat)) << e.name;
  }
}

// After a listing, the stat of each entry answers from the listed records'
// chunks; it must answer as a handle that never listed does, for every kind
// of file the volume holds (hard links, DOS names, compressed, sparse and
// fragmented data, links, named streams, directories).
TEST_F(Reading, StatsAfterAListingAnswerAsWithoutOne) {
  // A second handle on the same device. It must not be used for listing, or both sides of the
  // comparison would answer from the same state.
  ffi_test::Handle unlisted = ffi_test::open(device_);
  ASSERT_TRUE(unlisted) << ffi_test::last_error();
  size_t compared = 0;
  for (const auto& row : manifest_.rows) {
    if (row.kind != "dir") continue;
    for (const auto& e : list(row.mft)) {
      NtfsStat listed{}, alone{};
      const int32_t code = ntfs_stat(h(), e.stat.record, &listed);
      // Failures are compared too: the two handles must give the same code, and the contents are
      // compared only when that code is success.
      ASSERT_EQ(code, ntfs_stat(unlisted.get(), e.stat.record, &alone)) << row.path << "/" << e.name;
      if (code == 0) {
        EXPECT_TRUE(ffi_test::same_stat(listed, alone)) << row.path << "/" << e.name;
      }
      ++compared;
    }
  }
  // Guards against a pass in which the loops found nothing to compare.
  EXPECT_GT(compared, 300u);
}

TEST_F(Reading, ListingKeepsALinkWhoseRecordCannotBeRead) {
  const uint64_t rel_file = record("links/rel-file");
  // Frees the link's record before the listing opens the volume, so the listing has to describe
  // the link from its directory entry.
  patch_record(rel_file, ntfs_core::record::kFlagsOffset, 0);
  const std::string planted = ffi_test::plant_last_error();
  bool seen = false;
  for (const auto& e : list(record("links"))) {
    if (e.name != "rel-file") continue;
    seen = true;
    EXPECT_EQ(e.stat.kind, NTFS_KIND_LINK);
    EXPECT_EQ(e.stat.record, rel_file);
    EXPECT_EQ(e.stat.parent, record("links"));
    EXPECT_EQ(e.stat.link_count, 1);
  }
  EXPECT_TRUE(seen);
  // The unreadable record neither fails the listing nor leaves its error text behind; the caller
  // gets a reduced description instead.
  EXPECT_EQ(ffi_test::last_error(), planted);
}

TEST_F(Reading, ListingFailureMakesNoCallback) {
  std::vector<Listed> out;
  EXPECT_EQ(ntfs_read_dir(h(), record("plain/hello.txt"), &out, collect_entry), -5);
  EXPECT_EQ(ffi_test::last_error(), "NotFound");
  // The error is found before the first callback, so the caller has no partial results to discard.
  EXPECT_TRUE(out.empty());
}

// Listing callbacks run under the shared lock: other readers may come in, a
// changing call may not.
TEST_F(Reading, ListingCallbacksRunUnderTheSharedLock) {
  VolumeHandle* const v = h();
  // The two flags start at the passing value and one bad callback is enough to clear them. The
  // call count is therefore needed to show that the callback ran at all.
  struct Probe {
    VolumeHandle* h;
    int calls = 0;
    bool exclusive_refused = true;
    bool shared_admitted = true;
  } probe{v};
  // Captures nothing, which lets it convert to a plain function pointer; its state travels through
  // the context.
  auto callback = [](void* context, const char*, size_t, const NtfsStat*) {
    auto& p = *static_cast<Probe*>(context);
    ++p.calls;
    // A lock gained here is released at once, so that it cannot spoil the shared attempt that
    // follows.
    if (p.h->volume_lock.try_lock()) {
      p.exclusive_refused = false;
      p.h->volume_lock.unlock();
    }
    if (p.h->volume_lock.try_lock_shared())
      p.h->volume_lock.unlock_shared();
    else
      p.shared_admitted = false;
  };
  ASSERT_EQ(ntfs_read_dir(v, record("case"), &probe, callback), 0);
  EXPECT_EQ(probe.calls, 3);
  EXPECT_TRUE(probe.exclusive_refused);
  EXPECT_TRUE(probe.shared_admitted);
}

TEST_F(Reading, ReadLinkCapacity) {
  const uint64_t rel_file = record("links/rel-file");  // "target.txt"
  char buffer[16];
  std::memset(buffer, '#', sizeof buffer);
  size_t length = 99;
  // The target is 10 bytes long and a capacity of 10 is enough, since no room is needed for a
  // terminator.
  ASSERT_EQ(ntfs_read_link(h(), rel_file, buffer, 10, &length), 0);
  EXPECT_EQ(length, 10u);
  EXPECT_EQ(std::string(buffer, 10), "target.txt");
  EXPECT_EQ(buffer[10], '#');  // no NUL

  const std::string planted = ffi_test::plant_last_error();
  std::memset(buffer, '#', sizeof buffer);
  length = 99;
  // One byte short is an argument fault: no text, no partial copy, and no hint of the needed
  // length. The size in the link's stat gives that length beforehand.
  EXPECT_EQ(ntfs_read_link(h(), rel_file, buffer, 9, &length), -1);
  EXPECT_EQ(ffi_test::last_error(), planted);
  EXPECT_EQ(length, 99u);
  EXPECT_EQ(buffer[0], '#');
}

TEST_F(Reading, ReadLinkFailures) {
  char buffer[64];
  size_t length = 0;
  // An ordinary file has no target and is not found, while a link whose target form is not handled
  // gives -4, so a caller can tell the two apart.
  EXPECT_EQ(ntfs_read_link(h(), record("plain/hello.txt"), buffer, sizeof buffer, &length), -5);
  EXPECT_EQ(ffi_test::last_error(), "NotFound");
  EXPECT_EQ(ntfs_read_link(h(), record("links/abs-unc"), buffer, sizeof buffer, &length), -4);
  EXPECT_EQ(ffi_test::last_error(), "Unsupported(\"link target form\")");
}

TEST_F(Reading, ReadStreams) {
  char buffer[64];
  size_t got = 0;
  const uint64_t file = record("streams/file.txt");
  ASSERT_EQ(ntfs_read_stream(h(), file, "small", 5, 0, buffer, sizeof buffer, &got), 0);
  EXPECT_EQ(got, manifest_.find("streams/file.txt:small")->size);
  ASSERT_EQ(ntfs_read_stream(h(), file, "small", 5, 3, buffer, sizeof buffer, &got), 0);
  // Starting at offset 3 gives three bytes fewer, so offsets count within the named stream.
  EXPECT_EQ(got, manifest_.find("streams/file.txt:small")->size - 3);

  const auto* dir_stream = manifest_.find("streams/dir-with-stream:dirstream");
  ASSERT_NE(dir_stream, nullptr);
  // A directory has no readable unnamed data, but a named stream on it reads like one on a file.
  ASSERT_EQ(ntfs_read_stream(h(), dir_stream->mft, "dirstream", 9, 0, buffer, sizeof buffer, &got), 0);
  EXPECT_EQ(got, dir_stream->size);
  EXPECT_EQ(ntfs_test::fnv1a64(std::span(reinterpret_cast<uint8_t*>(buffer), got)), dir_stream->fnv1a64);

  got = 99;
  EXPECT_EQ(ntfs_read_stream(h(), file, "missing", 7, 0, buffer, sizeof buffer, &got), -5);
  EXPECT_EQ(ffi_test::last_error(), "NotFound");
  EXPECT_EQ(got, 99u);
}

TEST_F(Reading, ListStreams) {
  using Streams = std::vector<std::pair<std::string, uint64_t>>;
  Streams none;
  ASSERT_EQ(ntfs_list_streams(h(), record("plain/hello.txt"), &none, collect_stream), 0);
  // The file has 13 bytes of unnamed data, so the empty result shows that unnamed data is not
  // reported as a stream.
  EXPECT_TRUE(none.empty());

  Streams streams;
  ASSERT_EQ(ntfs_list_streams(h(), record("streams/only-streams"), &streams, collect_stream), 0);
  EXPECT_EQ(streams, (Streams{{"s0", 100}, {"s1", 200}, {"s2", 300}, {"s3", 400}, {"s4", 500}}));

  // Compared as sets because the manifest's row order need not match the order of the callbacks.
  std::set<std::pair<std::string, uint64_t>> got, expected;
  streams.clear();
  ASSERT_EQ(ntfs_list_streams(h(), record("streams/file.txt"), &streams, collect_stream), 0);
  got.insert(streams.begin(), streams.end());
  for (const auto& row : manifest_.rows)
    if (row.path.starts_with("streams/file.txt:"))
      expected.emplace(row.path.substr(std::strlen("streams/file.txt:")), row.size);
  EXPECT_EQ(got, expected);
}

// Reading calls share the handle: threads listing, stat'ing and reading at
// once all see what one thread sees alone.
TEST_F(Reading, ParallelReadersAgree) {
  // Opens the volume on this thread; h() fills in handle_ without a lock, so the workers use v
  // instead.
  VolumeHandle* const v = h();
  const auto* text = manifest_.find("plain/text-300k.txt");
  ASSERT_NE(text, nullptr);
  // Results go out through the references and are checked on the main thread. An early return
  // leaves listed at 0, which fails the check for 2000.
  auto work = [&](std::string& hash, size_t& listed, size_t& stat_failures) {
    std::vector<Listed> entries;
    if (ntfs_read_dir(v, record("bigdir"), &entries, collect_entry) != 0) return;
    listed = entries.size();
    for (const auto& e : entries) {
      NtfsStat st;
      if (ntfs_stat(v, e.stat.record, &st) != 0 || st.record != e.stat.record) ++stat_failures;
    }
    std::vector<uint8_t> data(text->size);
    size_t got = 0;
    if (ntfs_read(v, text->mft, 0, data.data(), data.size(), &got) == 0 && got == data.size())
      hash = ntfs_test::fnv1a64(data);
  };
  constexpr int kThreads = 4;
  std::string hashes[kThreads];
  size_t listed[kThreads] = {}, stat_failures[kThreads] = {};
  std::vector<std::thread> threads;
  // Each thread writes to its own array slots, so they need no lock. std::ref is required because
  // std::thread would otherwise copy its arguments.
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back(work, std::ref(hashes[i]), std::ref(listed[i]), std::ref(stat_failures[i]));
  // The results may be read only after the joins, which order the workers' writes before the
  // checks.
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(hashes[i], text->fnv1a64);
    EXPECT_EQ(listed[i], 2000u);
    EXPECT_EQ(stat_failures[i], 0u);
  }
}

TEST(ReadingWof, SystemCompressedDataStreamIsNeverListed) {
  ImageDevice device{ntfs_test::read_image("wof")};
  if (device.image.empty()) NTFS_FIXTURE_MISSING("wof.img");
  const auto m = ntfs_test::load_manifest("wof");
  auto h = ffi_test::open(device);
  ASSERT_TRUE(h) << ffi_test::last_error();
  const auto* row = m.find("wof/lzx/text-200k.txt");
  ASSERT_NE(row, nullptr);
  std::vector<std::pair<std::string, uint64_t>> streams;
  ASSERT_EQ(ntfs_list_streams(h.get(), row->mft, &streams, collect_stream), 0);
  // Hiding the stream keeps a caller that copies files from taking the compressed form for a
  // stream the user made.
  EXPECT_TRUE(streams.empty());
  // It can still be read by name.
  char buffer[64];
  size_t got = 0;
  // The name is 17 bytes long, and the full count shows that the stream holds at least the 64
  // bytes asked for.
  EXPECT_EQ(ntfs_read_stream(h.get(), row->mft, "WofCompressedData", 17, 0, buffer, sizeof buffer, &got), 0);
  EXPECT_EQ(got, sizeof buffer);
  // Its data past the end, at an offset whose end would wrap.
  got = 99;
  // As with the other kinds of data, the end would wrap to 55, well inside this file, so comparing
  // the wrapped sum with the size would not catch it.
  EXPECT_EQ(ntfs_read(h.get(), row->mft, UINT64_MAX - 8, buffer, sizeof buffer, &got), 0);
  EXPECT_EQ(got, 0u);
}

}  // namespace
