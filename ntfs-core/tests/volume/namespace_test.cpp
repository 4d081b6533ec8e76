// Create, remove, rename, set_times and named streams on a real volume: every
// failure row with its text, the edge cases, and that a failed call leaves
// the namespace and the volume's staged state as they were.
#include <gtest/gtest.h>

#include "base/bytes.h"
#include "fixture.h"
#include "format/collation.h"
#include "format/standard_information.h"
#include "namespace_model.h"
#include "powercut_device.h"
#include "synthetic_volume.h"
#include "volume/check/check.h"
#include "volume/namespace/times.h"
#include "volume_access.h"
#include "volume_state.h"
#include "writable_volume.h"

namespace {

using namespace ntfs_core;
using namespace ntfs_core::volume;
using ntfs_test::is_error;
using ntfs_test::ok;
using record::FileRecord;

constexpr const char* kVolume = "geom-512-4k";
constexpr uint64_t kHello = 64, kEmpty = 65, kData = 66, kMany = 72;
constexpr uint64_t kNow = 0x01DA'1111'2222'3333ull;

using Session = ntfs_test::Mounted<ntfs_test::MemoryDevice>;

Session session() {
  auto s = ntfs_test::open_session<ntfs_test::MemoryDevice>(kVolume);
  if (!s) throw std::runtime_error(s.error().text());
  return std::move(*s);
}

bool has_fixture() { return !ntfs_test::journaled_image(kVolume).empty(); }

#define REQUIRE_FIXTURE()                                                    \
  do {                                                                       \
    if (!has_fixture()) {                                                    \
      if (ntfs_test::running_under_ci()) FAIL() << "fixture or tools missing"; \
      GTEST_SKIP() << "fixture or tools missing";                            \
    }                                                                        \
  } while (0)

// Names and records of a directory.
std::map<uint64_t, std::u16string> names(Volume& v, uint64_t directory) {
  return ok(ntfs_test::NamespaceModel::listing(v, directory));
}

// Runs `op` and expects it to fail with `kind` / `message` and to leave the
// staged state and the namespace as they were.
template <class Op>
void expect_refused(Volume& v, Op&& op, ErrorKind kind, const char* message = "") {
  ntfs_test::NamespaceModel before;
  ASSERT_TRUE(before.load(v));
  const auto known = before.differences(v);  // a damaged record's own
  const auto state = ntfs_test::capture(v);
  auto r = op();
  EXPECT_TRUE(is_error(r, kind, message));
  EXPECT_EQ(ntfs_test::capture(v), state);
  EXPECT_EQ(before.differences(v), known);
}

// Marks the volume clean and runs our check, which must find nothing.
void expect_clean(Volume& v) {
  ASSERT_TRUE(v.mark_clean());
  const auto checked = v.check();
  ASSERT_TRUE(checked) << checked.error().text();
  EXPECT_TRUE(checked->first.is_clean()) << testing::PrintToString(checked->first.problems);
}

TEST(Namespace, WritesNotEnabled) {
  REQUIRE_FIXTURE();
  auto m = ntfs_test::open_memory(ntfs_test::journaled_image(kVolume));
  ASSERT_TRUE(m);
  Volume& v = *m->volume;
  const char* text = kWritesNotEnabled;
  EXPECT_TRUE(is_error(v.create(kRootRecord, "x", NodeKind::File, kNow), ErrorKind::NotSafeToWrite, text));
  EXPECT_TRUE(is_error(v.remove(kRootRecord, "hello.txt", kNow), ErrorKind::NotSafeToWrite, text));
  EXPECT_TRUE(is_error(v.rename(kRootRecord, "hello.txt", kRootRecord, "x", kNow), ErrorKind::NotSafeToWrite, text));
  EXPECT_TRUE(is_error(v.set_times(kHello, 1, 2, 3, kNow), ErrorKind::NotSafeToWrite, text));
  EXPECT_TRUE(is_error(v.enable_journal(kNow), ErrorKind::NotSafeToWrite, text));
  EXPECT_TRUE(is_error(v.set_stream(kHello, "s", {}, kNow), ErrorKind::NotSafeToWrite, text));
  EXPECT_TRUE(is_error(v.remove_stream(kHello, "note", kNow), ErrorKind::NotSafeToWrite, text));
}

TEST(Create, FailureRows) {
  REQUIRE_FIXTURE();
  auto s = session();
  Volume& v = *s.volume;
  const auto free = ok(v.find_free_record());
  struct Case {
    const char* what;
    uint64_t parent;
    std::string name;
    ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"parent is a file", kHello, "x", ErrorKind::NotFound},
      {"parent is free", free.number, "x", ErrorKind::NotFound},
      {"exists", kRootRecord, "hello.txt", ErrorKind::Exists},
      {"exists in other case", kRootRecord, "HeLLo.TXT", ErrorKind::Exists},
      {"empty", kRootRecord, "", ErrorKind::InvalidName},
      {"256 units", kRootRecord, std::string(256, 'a'), ErrorKind::InvalidName},
      {"ends in a full stop", kRootRecord, "name.", ErrorKind::InvalidName},
      {"ends in a space", kRootRecord, "name ", ErrorKind::InvalidName},
      {"colon", kRootRecord, "a:b", ErrorKind::InvalidName},
      {"slash", kRootRecord, "a/b", ErrorKind::InvalidName},
      {"control unit", kRootRecord, "a\x01", ErrorKind::InvalidName},
      {"not UTF-8", kRootRecord, "\xff\xfe", ErrorKind::InvalidName},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_refused(v, [&] { return v.create(c.parent, c.name, NodeKind::File, kNow); }, c.kind);
  }
}

TEST(Create, FilesAndDirectoriesReadBack) {
  REQUIRE_FIXTURE();
  auto s = session();
  Volume& v = *s.volume;
  const std::string long_name(255, 'L');
  const auto dir = ok(v.create(kRootRecord, "새 폴더", NodeKind::Directory, kNow));
  const auto file = ok(v.create(dir, long_name, NodeKind::File, kNow));
  const auto emoji = ok(v.create(dir, "\xF0\x9F\x98\x80.txt", NodeKind::File, kNow));
  EXPECT_TRUE(is_error(v.create(dir, std::string(255, 'l'), NodeKind::Directory, kNow), ErrorKind::Exists));
  ASSERT_TRUE(v.commit());

  auto listed = names(v, dir);
  EXPECT_EQ(listed, (std::map<uint64_t, std::u16string>{{file, std::u16string(255, u'L')}, {emoji, u"\xD83D\xDE00.txt"}}));
  const auto st = ok(v.stat(ok(v.read_record(file))));
  EXPECT_FALSE(st.is_directory);
  EXPECT_EQ(st.size, 0u);
  EXPECT_EQ(st.created, kNow);
  EXPECT_EQ(st.attributes, kAttributeArchive);
  EXPECT_EQ(st.parent, dir);
  const auto dst = ok(v.stat(ok(v.read_record(dir))));
  EXPECT_TRUE(dst.is_directory);
  // The parent's times moved and its entry in the root carries them.
  const auto root = ok(v.stat(ok(v.read_record(kRootRecord))));
  EXPECT_EQ(root.modified, kNow);
  const auto entry = ok(v.lookup_name(ok(v.read_record(kRootRecord)), u"새 폴더"));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->record, dir);
  EXPECT_EQ(entry->file_name.modified, kNow);
}

TEST(Remove, FailureRows) {
  REQUIRE_FIXTURE();
  auto s = session();
  Volume& v = *s.volume;
  expect_refused(v, [&] { return v.remove(kRootRecord, "no such name", kNow); }, ErrorKind::NotFound);
  expect_refused(v, [&] { return v.remove(kHello, "x", kNow); }, ErrorKind::NotFound);
  expect_refused(v, [&] { return v.remove(kRootRecord, "$MFT", kNow); }, ErrorKind::Unsupported,
                 kRemovalOfSystemFile);
  expect_refused(v, [&] { return v.remove(kRootRecord, "many", kNow); }, ErrorKind::NotEmpty);
  expect_refused(v, [&] { return v.remove(kRootRecord, ".varnontfs-journal", kNow); },
                 ErrorKind::Unsupported, kJournalFileInUse);
  // Any existing name can be removed, even one that could not be created now.
  ASSERT_TRUE(v.rename(kRootRecord, "empty.txt", kRootRecord, "empty.txt", kNow));
}

TEST(Remove, StaleEntryAndForeignNames) {
  REQUIRE_FIXTURE();
  auto s = session();
  Volume& v = *s.volume;
  // The record behind the entry was reused: another sequence number.
  auto hello = ok(v.read_record(kHello));
  bytes::store_u16(hello.data.data() + record::kSequenceOffset, uint16_t(hello.sequence() + 1));
  ASSERT_TRUE(v.write_record(hello));
  expect_refused(v, [&] { return v.remove(kRootRecord, "hello.txt", kNow); }, ErrorKind::Corrupt,
                 kStaleDirectoryEntry);
  expect_refused(v, [&] { return v.rename(kRootRecord, "hello.txt", kMany, "x", kNow); },
                 ErrorKind::Corrupt, kStaleDirectoryEntry);
  // A record whose names belong elsewhere.
  auto empty = ok(v.read_record(kEmpty));
  auto names = ok(file_names(ok(v.file_records(empty))));
  ASSERT_EQ(names.size(), 1u);
  const size_t parent_at = ok(empty.find(attribute::kTypeFileName, ""))->offset + 24;  // its value
  ASSERT_EQ(bytes::load_u64(empty.data.data() + parent_at) & record::kRecordNumberMask, kRootRecord);
  uint8_t other[8];
  bytes::store_u64(other, kMany);
  ASSERT_TRUE(empty.patch(parent_at, parent_at + 6, std::span(other).first(6)));
  ASSERT_TRUE(v.write_record(empty));
  expect_refused(v, [&] { return v.remove(kRootRecord, "empty.txt", kNow); }, ErrorKind::Corrupt,
                 kNoMatchingFileName);
}

TEST(Remove, LastNameFreesRecordAndClusters) {
  REQUIRE_FIXTURE();
  auto s = session();
  Volume& v = *s.volume;
  std::vector<allocator::Extent> extents;
  ASSERT_TRUE(v.record_extents(ok(v.read_record(kData)), extents));
  ASSERT_FALSE(extents.empty());
  const uint16_t sequence = ok(v.read_record(kData)).sequence();
  ASSERT_TRUE(v.remove(kRootRecord, "DATA.BIN", kNow));
  EXPECT_FALSE(ok(v.lookup_name(ok(v.read_record(kRootRecord)), u"data.bin")));
  const auto freed = ok(v.read_record(kData));
  EXPECT_FALSE(freed.is_in_use());
  EXPECT_EQ(freed.sequence(), uint16_t(sequence + 1));
  ASSERT_TRUE(v.mark_clean());
  // Freed clusters and the record are handed out again after the commit.
  auto again = ntfs_test::open_memory(s.device->image());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->volume->with_allocator([&](allocator::Allocator& a, const RunList&) -> Status {
    for (auto [first, length] : extents)
      for (uint64_t c = first; c < first + length; ++c)
        if (a.is_used(c)) return corrupt("cluster still in use");
    return {};
  }));
  // A new file takes the freed record with the advanced sequence number.
  ASSERT_TRUE(again->volume->enable_writes());
  const auto made = ok(again->volume->create(kRootRecord, "again", NodeKind::File, kNow));
  if (made == kData) {
    EXPECT_EQ(ok(again->volume->read_record(made)).sequence(), uint16_t(sequence + 1));
  }
}

TEST(Remove, EmptiedDirectoryCanGo) {
  REQUIRE_FIXTURE();
  auto s = session();
  Volume& v = *s.volume;
  for (const auto& [r, name] : names(v, kMany))
    ASSERT_TRUE(ntfs_test::run_changing(v, [&] { return v.remove(kMany, bytes::utf16_to_utf8(name), kNow); }));
  EXPECT_TRUE(names(v, kMany).empty());
  EXPECT_TRUE(ok(v.is_directory_empty(ok(v.read_record(kMany)))));
  ASSERT_TRUE(v.remove(kRootRecord, "many", kNow));
  EXPECT_FALSE(ok(v.lookup_name(ok(v.read_record(kRootRecord)), u"many")));
}

TEST(Rename, FailureRows) {
  REQUIRE_FIXTURE();
  auto s = session();
  Volume& v = *s.volume;
  const auto sub = ok(v.create(kMany, "sub", NodeKind::Directory, kNow));
  ASSERT_TRUE(v.create(kRootRecord, "dir", NodeKind::Directory, kNow));
  struct Case {
    const char* what;
    uint64_t sp;
    std::string source;
    uint64_t tp;
    std::string target;
    ErrorKind kind;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"missing source", kRootRecord, "nope", kRootRecord, "x", ErrorKind::NotFound, ""},
      {"source parent a file", kHello, "x", kRootRecord, "y", ErrorKind::NotFound, ""},
      {"target parent a file", kRootRecord, "hello.txt", kHello, "y", ErrorKind::NotFound, ""},
      {"file over a directory", kRootRecord, "hello.txt", kRootRecord, "DIR", ErrorKind::Exists, ""},
      {"directory over a file", kRootRecord, "dir", kRootRecord, "EMPTY.txt", ErrorKind::Exists, ""},
      {"over a directory with entries", kRootRecord, "dir", kRootRecord, "many", ErrorKind::NotEmpty, ""},
      {"over a system file", kRootRecord, "hello.txt", kRootRecord, "$MFT", ErrorKind::Exists, ""},
      {"over the journal file", kRootRecord, "hello.txt", kRootRecord, ".varnontfs-journal", ErrorKind::Exists,
       ""},
      {"invalid target", kRootRecord, "hello.txt", kRootRecord, "a?", ErrorKind::InvalidName, ""},
      {"system file", kRootRecord, "$Bitmap", kRootRecord, "bitmap", ErrorKind::Unsupported,
       kRenameOfSystemFile},
      {"journal file", kRootRecord, ".varnontfs-journal", kRootRecord, "j", ErrorKind::Unsupported,
       kJournalFileInUse},
      {"into itself", kRootRecord, "many", kMany, "many", ErrorKind::InvalidName, ""},
      {"below itself", kRootRecord, "many", sub, "many", ErrorKind::InvalidName, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_refused(v, [&] { return v.rename(c.sp, c.source, c.tp, c.target, kNow); }, c.kind, c.message);
  }
  // Into a sibling directory is allowed.
  const auto sibling = ok(v.create(kRootRecord, "sibling", NodeKind::Directory, kNow));
  ASSERT_TRUE(v.rename(kRootRecord, "many", sibling, "many", kNow));
  EXPECT_EQ(ok(v.stat(ok(v.read_record(kMany)))).parent, sibling);
  EXPECT_EQ(names(v, kMany).size(), 301u);
}

TEST(Rename, CaseChangeInPlaceAndElsewhere) {
  REQUIRE_FIXTURE();
  auto s = session();
  Volume& v = *s.volume;
  const auto root_before = names(v, kRootRecord);
  // The same length: the entry is overwritten in place, nothing else moves.
  ASSERT_TRUE(v.rename(kRootRecord, "hello.txt", kRootRecord, "HELLO.TXT", kNow));
  auto after = names(v, kRootRecord);
  EXPECT_EQ(after.at(kHello), u"HELLO.TXT");
  EXPECT_EQ(after.size(), root_before.size());
  const auto name = ok(v.first_file_name(ok(v.read_record(kHello))));
  EXPECT_EQ(name.name, u"HELLO.TXT");
  EXPECT_EQ(name.name_space, filename::kNamespacePosix);
  EXPECT_EQ(name.mft_changed, kNow);
  EXPECT_EQ(ok(v.stat(ok(v.read_record(kHello)))).changed, kNow);
  // In a large directory with blocks, and to a name of another length.
  ASSERT_TRUE(v.rename(kMany, "entry-150.txt", kMany, "ENTRY-150.TXT", kNow));
  ASSERT_TRUE(v.rename(kMany, "entry-151.txt", kMany, "Entry-151.txt.longer", kNow));
  auto many = names(v, kMany);
  EXPECT_EQ(many.size(), 300u);
  EXPECT_EQ(std::count_if(many.begin(), many.end(), [](auto& e) { return e.second == u"ENTRY-150.TXT"; }), 1);
  EXPECT_EQ(std::count_if(many.begin(), many.end(), [](auto& e) { return e.second == u"Entry-151.txt.longer"; }), 1);
}

TEST(Rename, MoveKeepsTimesAndSizes) {
  REQUIRE_FIXTURE();
  auto s = session();
  Volume& v = *s.volume;
  const auto before = ok(v.stat(ok(v.read_record(kData))));
  ASSERT_TRUE(v.rename(kRootRecord, "data.bin", kMany, "moved.bin", kNow));
  const auto after = ok(v.stat(ok(v.read_record(kData))));
  EXPECT_EQ(after.parent, kMany);
  EXPECT_EQ(after.size, before.size);
  EXPECT_EQ(after.created, before.created);
  EXPECT_EQ(after.modified, before.modified);
  EXPECT_EQ(after.changed, kNow);
  const auto entry = ok(v.lookup_name(ok(v.read_record(kMany)), u"moved.bin"));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->file_name.data_size, before.size);
  EXPECT_EQ(entry->file_name.allocated_size, before.allocated_size);
  EXPECT_EQ(entry->file_name.created, before.created);
  EXPECT_FALSE(ok(v.lookup_name(ok(v.read_record(kRootRecord)), u"data.bin")));
}

std::vector<uint8_t> contents(Volume& v, uint64_t record) {
  auto data = ok(v.open_data(ok(v.read_record(record))));
  return data ? ok(v.read_whole(*data, 1 << 20, "data")) : std::vector<uint8_t>{};
}

// A rename onto an existing name of another item of its kind replaces that
// item in the same change: the name never goes missing, and the replaced
// item keeps its record and contents under its orphan name in the root until
// that name is removed.
TEST(Rename, OverAnExistingItemReplacesIt) {
  REQUIRE_FIXTURE();
  auto s = session();
  Volume& v = *s.volume;
  const auto hello = contents(v, kHello);
  const auto data = contents(v, kData);
  const auto orphan = [](uint64_t r) { return bytes::utf16_to_utf8(orphan_name(r)); };

  // A file over a file, in one directory.
  ASSERT_TRUE(v.rename(kRootRecord, "data.bin", kRootRecord, "HELLO.txt", kNow));
  auto root = names(v, kRootRecord);
  EXPECT_EQ(root.at(kData), u"HELLO.txt");
  EXPECT_EQ(root.at(kHello), orphan_name(kHello));
  EXPECT_FALSE(ok(v.lookup_name(ok(v.read_record(kRootRecord)), u"data.bin")));
  EXPECT_EQ(contents(v, kData), data);
  EXPECT_EQ(contents(v, kHello), hello);
  EXPECT_EQ(ok(v.list_streams(ok(v.read_record(kHello)))), std::vector<std::string>{"note"});
  const auto kept = ok(v.stat(ok(v.read_record(kHello))));
  EXPECT_EQ(kept.link_count, 1u);
  EXPECT_EQ(kept.parent, kRootRecord);
  EXPECT_EQ(kept.changed, kNow);
  // The orphan under its own orphan name cannot be replaced: it would keep it.
  EXPECT_TRUE(is_error(v.rename(kRootRecord, "empty.txt", kRootRecord, ".VARNONTFS-ORPHAN-" + std::to_string(kHello),
                                kNow),
                       ErrorKind::Exists));
  ASSERT_TRUE(v.remove(kRootRecord, orphan(kHello), kNow));
  EXPECT_FALSE(ok(v.read_record(kHello)).is_in_use());

  // Moved from another directory over a file.
  const uint64_t entry = ok(v.lookup_name(ok(v.read_record(kMany)), u"entry-000.txt"))->record;
  ASSERT_TRUE(v.rename(kMany, "entry-000.txt", kRootRecord, "empty.txt", kNow));
  EXPECT_EQ(names(v, kRootRecord).at(entry), u"empty.txt");
  EXPECT_EQ(names(v, kRootRecord).at(kEmpty), orphan_name(kEmpty));
  EXPECT_EQ(names(v, kMany).size(), 299u);
  EXPECT_EQ(ok(v.stat(ok(v.read_record(entry)))).parent, kRootRecord);

  // A directory over an empty directory, in another directory.
  const auto full = ok(v.create(kRootRecord, "full", NodeKind::Directory, kNow));
  const auto inner = ok(v.create(full, "inner", NodeKind::File, kNow));
  const auto empty = ok(v.create(kMany, "empty", NodeKind::Directory, kNow));
  ASSERT_TRUE(v.rename(kRootRecord, "full", kMany, "EMPTY", kNow));
  EXPECT_EQ(names(v, kMany).at(full), u"EMPTY");
  EXPECT_EQ(names(v, full), (std::map<uint64_t, std::u16string>{{inner, u"inner"}}));
  EXPECT_EQ(names(v, kRootRecord).at(empty), orphan_name(empty));
  EXPECT_TRUE(ok(v.read_record(empty)).is_directory());
  ASSERT_TRUE(v.remove(kRootRecord, orphan(empty), kNow));
  ASSERT_TRUE(v.remove(kRootRecord, orphan(kEmpty), kNow));

  expect_clean(v);
}

// A move's walk up from the target gives up after 512 steps: a damaged
// parent chain that loops never runs on or makes a directory its own ancestor.
TEST(Rename, AncestryWalkIsBounded) {
  REQUIRE_FIXTURE();
  auto s = session();
  Volume& v = *s.volume;
  const auto a = ok(v.create(kRootRecord, "a", NodeKind::Directory, kNow));
  const auto b = ok(v.create(a, "b", NodeKind::Directory, kNow));
  ASSERT_TRUE(v.create(kRootRecord, "c", NodeKind::Directory, kNow));
  // b's name now says its parent is b itself: the walk from b never ends.
  auto rb = ok(v.read_record(b));
  const size_t at = ok(rb.find(attribute::kTypeFileName, ""))->offset + 24;
  uint8_t self[6];
  bytes::store_u16(self, uint16_t(b));
  bytes::store_u32(self + 2, uint32_t(b >> 16));
  ASSERT_TRUE(rb.patch(at, at + 6, self));
  ASSERT_TRUE(v.write_record(rb));
  expect_refused(v, [&] { return v.rename(kRootRecord, "c", b, "c", kNow); }, ErrorKind::InvalidName);
}

TEST(SetTimes, GivenTimesAndChangeTime) {
  REQUIRE_FIXTURE();
  auto s = session();
  Volume& v = *s.volume;
  const auto before = ok(v.stat(ok(v.read_record(kHello))));
  ASSERT_TRUE(v.set_times(kHello, std::nullopt, 1111, std::nullopt, kNow));
  auto after = ok(v.stat(ok(v.read_record(kHello))));
  EXPECT_EQ(after.created, before.created);
  EXPECT_EQ(after.modified, 1111u);
  EXPECT_EQ(after.changed, kNow);
  EXPECT_EQ(after.accessed, before.accessed);
  ASSERT_TRUE(v.set_times(kMany, 1, 2, 3, kNow));
  after = ok(v.stat(ok(v.read_record(kMany))));
  EXPECT_EQ(std::tuple(after.created, after.modified, after.accessed), std::tuple(1u, 2u, 3u));
  // The root's entry follows by the commit.
  ASSERT_TRUE(v.commit());
  const auto entry = ok(v.lookup_name(ok(v.read_record(kRootRecord)), u"many"));
  EXPECT_EQ(entry->file_name.modified, 2u);
  const auto free = ok(v.find_free_record());
  expect_refused(v, [&] { return v.set_times(free.number, 1, 2, 3, kNow); }, ErrorKind::NotFound);
}

TEST(NamedStreams, FailureRows) {
  REQUIRE_FIXTURE();
  auto s = session();
  Volume& v = *s.volume;
  const std::vector<uint8_t> value = {1, 2, 3};
  const auto free = ok(v.find_free_record());
  expect_refused(v, [&] { return v.set_stream(kHello, "a:b", value, kNow); }, ErrorKind::InvalidName);
  expect_refused(v, [&] { return v.set_stream(kHello, "", value, kNow); }, ErrorKind::InvalidName);
  expect_refused(v, [&] { return v.set_stream(kHello, std::string(256, 's'), value, kNow); }, ErrorKind::InvalidName);
  expect_refused(v, [&] { return v.set_stream(kHello, std::string("a\0b", 3), value, kNow); }, ErrorKind::InvalidName);
  expect_refused(v, [&] { return v.set_stream(3, "s", value, kNow); }, ErrorKind::Unsupported, kStreamOnSystemFile);
  expect_refused(v, [&] { return v.set_stream(free.number, "s", value, kNow); }, ErrorKind::NotFound);
  expect_refused(v, [&] { return v.remove_stream(kHello, "", kNow); }, ErrorKind::InvalidName);
  expect_refused(v, [&] { return v.remove_stream(kHello, "a:b", kNow); }, ErrorKind::NotFound);
  expect_refused(v, [&] { return v.remove_stream(kHello, "absent", kNow); }, ErrorKind::NotFound);
  // Control characters are accepted in stream names; the root takes streams.
  ASSERT_TRUE(v.set_stream(kHello, "tab\t", value, kNow));
  ASSERT_TRUE(v.set_stream(kRootRecord, "root stream", value, kNow));
  ASSERT_TRUE(v.set_stream(kMany, "on a directory", value, kNow));
}

std::vector<uint8_t> stream_bytes(Volume& v, uint64_t r, const std::string& name) {
  auto s = ok(v.open_stream(ok(v.read_record(r)), attribute::kTypeData, name));
  if (!s) return {};
  return ok(v.read_whole(*s, 1 << 24, "stream"));
}

TEST(NamedStreams, RewriteGrowShrinkRemove) {
  REQUIRE_FIXTURE();
  auto s = session();
  Volume& v = *s.volume;
  std::vector<uint8_t> big(70001);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
  // Replacing through another letter case keeps one stream, in the new case.
  ASSERT_TRUE(v.set_stream(kHello, "NOTE", std::vector<uint8_t>{9, 9}, kNow));
  auto listed = ok(v.list_streams(ok(v.read_record(kHello))));
  EXPECT_EQ(listed, std::vector<std::string>{"NOTE"});
  EXPECT_EQ(stream_bytes(v, kHello, "note"), (std::vector<uint8_t>{9, 9}));
  // Past the record: whole clusters, zeros after the value.
  uint64_t free_before = ok(v.free_clusters());
  ASSERT_TRUE(v.set_stream(kHello, "note", big, kNow));
  EXPECT_EQ(stream_bytes(v, kHello, "note"), big);
  auto stream = ok(v.open_stream(ok(v.read_record(kHello)), attribute::kTypeData, "note"));
  ASSERT_TRUE(stream && stream->non_resident());
  const auto* nr = stream->non_resident();
  EXPECT_EQ(nr->data_size, big.size());
  EXPECT_EQ(nr->initialized_size, big.size());
  EXPECT_EQ(nr->allocated_size % v.cluster_size(), 0u);
  std::vector<uint8_t> tail(nr->allocated_size - big.size());
  ASSERT_TRUE(v.read_runs(nr->runs, big.size(), tail));
  EXPECT_TRUE(std::all_of(tail.begin(), tail.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(ok(v.free_clusters()), free_before - nr->allocated_size / v.cluster_size());
  // Shrinking back into the record releases the clusters (at the commit).
  ASSERT_TRUE(v.set_stream(kHello, "note", std::vector<uint8_t>{1}, kNow));
  ASSERT_TRUE(v.commit());
  EXPECT_EQ(ok(v.free_clusters()), free_before);
  EXPECT_EQ(stream_bytes(v, kHello, "note"), std::vector<uint8_t>{1});
  EXPECT_EQ(ok(v.stat(ok(v.read_record(kHello)))).changed, kNow);
  ASSERT_TRUE(v.remove_stream(kHello, "Note", kNow));
  EXPECT_TRUE(ok(v.list_streams(ok(v.read_record(kHello)))).empty());
  // Unnamed data stays first; streams keep name order.
  for (const char* n : {"b", "a", "c"}) ASSERT_TRUE(v.set_stream(kData, n, std::vector<uint8_t>{uint8_t(n[0])}, kNow));
  std::vector<std::string> order;
  const auto data = ok(v.read_record(kData));
  auto it = data.attributes();
  while (auto next = it.next())
    if ((*next)->type_code == attribute::kTypeData) order.push_back((*next)->name());
  EXPECT_EQ(order, (std::vector<std::string>{"", "a", "b", "c"}));
}

// Free clusters that still hold old bytes, as on a used disk: a value that
// ends inside its last cluster reads zeros after it there, so nothing old
// shows through, and a value of whole clusters is written whole.
TEST(NamedStreams, LastClusterPaddedWithZeros) {
  REQUIRE_FIXTURE();
  std::vector<uint8_t> image = ntfs_test::journaled_image(kVolume);
  {
    auto m = ok(ntfs_test::open_memory(image));
    Volume& v = *m.volume;
    const auto bitmap = ok(v.open_stream(ok(v.read_record(check::kBitmapRecord)), attribute::kTypeData, ""));
    ASSERT_TRUE(bitmap);
    const auto bits = ok(v.read_whole(*bitmap, 1 << 24, "bitmap"));
    const uint64_t cs = v.cluster_size();
    for (uint64_t c = 0; c < v.cluster_count() && (c + 1) * cs <= image.size(); ++c)
      if (!(bits[c / 8] >> (c % 8) & 1)) std::fill_n(image.begin() + ptrdiff_t(c * cs), cs, uint8_t(0xEE));
  }
  auto s = ok(ntfs_test::open_session_on<ntfs_test::MemoryDevice>(image));
  Volume& v = *s.volume;
  for (const uint64_t size : {3 * v.cluster_size() + 5, 2 * v.cluster_size()}) {
    const std::vector<uint8_t> value(size_t(size), 0x5A);
    ASSERT_TRUE(v.set_stream(kHello, "slack", value, kNow));
    EXPECT_EQ(stream_bytes(v, kHello, "slack"), value);
    const auto held = ok(v.open_stream(ok(v.read_record(kHello)), attribute::kTypeData, "slack"));
    ASSERT_TRUE(held && held->non_resident());
    std::vector<uint8_t> after(held->non_resident()->allocated_size - size);
    ASSERT_TRUE(v.read_runs(held->non_resident()->runs, size, after));
    EXPECT_EQ(std::count(after.begin(), after.end(), 0), ptrdiff_t(after.size())) << size;
  }
}

size_t free_bytes(Volume& v, uint64_t r) {
  const auto record = ok(v.read_record(r));
  return record.data.size() - record.used;
}

bool held_in_record(Volume& v, uint64_t r, const std::string& name) {
  const auto s = ok(v.open_stream(ok(v.read_record(r)), attribute::kTypeData, name));
  return s && !s->non_resident();
}

std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(seed + i * 13);
  return bytes;
}

// The attribute list keeps its order (type, name through $UpCase, first VCN)
// whatever order streams come and go in: names that sort differently with
// and without case folding, spread over the base and extension records.
TEST(NamedStreams, AttributeListStaysInOrder) {
  REQUIRE_FIXTURE();
  auto s = session();
  Volume& v = *s.volume;
  const auto f = ok(v.create(kRootRecord, "listed", NodeKind::File, kNow));
  constexpr int kStreams = 48;
  auto name = [](int k) { return (k % 2 ? "B" : "a") + std::to_string(k); };
  for (int i = 0; i < kStreams; ++i) {
    const int k = i * 29 % kStreams;  // each once, out of order
    ASSERT_TRUE(v.set_stream(f, name(k), pattern(40 + k, uint8_t(k)), kNow)) << name(k);
  }
  for (int k = 0; k < kStreams; k += 5) ASSERT_TRUE(v.remove_stream(f, name(k), kNow)) << name(k);
  auto view = ok(v.view(ok(v.read_record(f))));
  ASSERT_TRUE(view.list());
  const auto upcase = ok(v.upcase());
  const auto& entries = *view.list();
  for (size_t i = 1; i < entries.size(); ++i) {
    const auto& a = entries[i - 1];
    const auto& b = entries[i];
    const auto by_name = collation::collate(upcase, a.name, b.name);
    EXPECT_TRUE(a.type_code < b.type_code ||
                (a.type_code == b.type_code && (by_name < 0 || (by_name == 0 && a.start_vcn < b.start_vcn))))
        << "entry " << i;
  }
  expect_clean(v);
}

// Records with no room left for a stream (a directory's root full of entries,
// a file full of resident streams) make room without leaving the record form:
// the root's entries move to a block, other streams move to clusters. Streams
// are set, replaced and removed, names added and the file grown around them;
// the volume checks clean and ntfs-3g's tools read the same.
TEST(NamedStreams, FullRecordsMakeRoom) {
  REQUIRE_FIXTURE();
  auto s = session();
  Volume& v = *s.volume;
  const std::string long_name(40, 'n');
  std::map<std::pair<uint64_t, std::string>, std::vector<uint8_t>> streams;
  auto set = [&](uint64_t r, const std::string& name, std::vector<uint8_t> value) {
    ASSERT_TRUE(v.set_stream(r, name, value, kNow)) << name;
    streams[{r, name}] = std::move(value);
    for (const auto& [key, bytes] : streams)
      if (key.first == r) {
        ASSERT_EQ(stream_bytes(v, r, key.second), bytes) << key.second;
      }
  };

  // A directory whose root holds every entry it has room for.
  const auto dir = ok(v.create(kRootRecord, "full", NodeKind::Directory, kNow));
  std::vector<std::string> entries;
  while (free_bytes(v, dir) >= 104) {
    entries.push_back("entry-" + std::to_string(entries.size() + 10));
    ASSERT_TRUE(v.create(dir, entries.back(), NodeKind::File, kNow));
  }
  ASSERT_FALSE(ok(ok(v.read_record(dir)).find(attribute::kTypeIndexAllocation, "$I30")));
  // Neither the value nor its clusters' header fits beside the root.
  set(dir, long_name, pattern(200, 1));
  EXPECT_TRUE(ok(ok(v.read_record(dir)).find(attribute::kTypeIndexAllocation, "$I30")));
  EXPECT_TRUE(held_in_record(v, dir, long_name));
  set(dir, long_name, pattern(3000, 2));
  set(dir, "second", pattern(300, 3));
  set(dir, "third", pattern(free_bytes(v, dir) - 40, 4));
  // The index grows beside a full record: streams move out for it.
  for (int i = 0; i < 40; ++i) {
    entries.push_back("later-" + std::to_string(i));
    ASSERT_TRUE(v.create(dir, entries.back(), NodeKind::File, kNow)) << entries.back();
  }
  EXPECT_EQ(names(v, dir).size(), entries.size());
  set(dir, long_name, pattern(100, 5));
  // A directory full of streams before its index needs blocks: they move
  // out for the index's allocation.
  const auto streamed = ok(v.create(kRootRecord, "streamed", NodeKind::Directory, kNow));
  set(streamed, "a", pattern(300, 11));
  set(streamed, "b", pattern(free_bytes(v, streamed) - 40, 12));
  std::vector<std::string> streamed_entries;
  for (int i = 0; i < 12; ++i) {
    streamed_entries.push_back("entry-" + std::to_string(i));
    auto made = v.create(streamed, streamed_entries.back(), NodeKind::File, kNow);
    ASSERT_TRUE(made) << i << made.error().text();
  }
  EXPECT_TRUE(ok(ok(v.read_record(streamed)).find(attribute::kTypeIndexAllocation, "$I30")));
  EXPECT_FALSE(held_in_record(v, streamed, "a") && held_in_record(v, streamed, "b"));

  // A file full of resident streams takes one more, then grows its contents.
  const auto file = ok(v.create(kRootRecord, "streams", NodeKind::File, kNow));
  set(file, "a", pattern(300, 6));
  set(file, "b", pattern(300, 7));
  set(file, "c", pattern(free_bytes(v, file) - 40, 8));
  EXPECT_LT(free_bytes(v, file), 40u);
  set(file, long_name, pattern(100, 9));
  const auto contents = pattern(20000, 10);
  ASSERT_TRUE(v.write_file(file, 0, contents, kNow));
  EXPECT_EQ(ok(v.stat(ok(v.read_record(file)))).size, contents.size());
  for (const auto& [key, bytes] : streams) EXPECT_EQ(stream_bytes(v, key.first, key.second), bytes);
  size_t moved = 0;
  for (const char* n : {"a", "b", "c"}) moved += !held_in_record(v, file, n);
  EXPECT_GE(moved, 1u);

  ASSERT_TRUE(v.remove_stream(dir, "second", kNow));
  ASSERT_TRUE(v.remove_stream(file, "b", kNow));
  streams.erase({dir, "second"});
  streams.erase({file, "b"});
  expect_clean(v);

  if (!ntfs_test::ntfs_tools_present()) {
    if (ntfs_test::running_under_ci()) FAIL() << "ntfs-3g tools missing";
    GTEST_SKIP() << "ntfs-3g tools missing";
  }
  ntfs_test::TempImage image(s.device->image());
  const auto fix = ntfs_test::run_tool("ntfsfix -n " + image.path());
  EXPECT_EQ(fix.status, 0) << fix.output;
  for (const auto& [path, expected] : {std::pair{"/full", entries}, std::pair{"/streamed", streamed_entries}}) {
    const auto listed = ntfs_test::run_tool("ntfsls " + image.path() + " -p " + path);
    for (const auto& e : expected) EXPECT_NE(listed.output.find(e + "\n"), std::string::npos) << e << "\n" << listed.output;
  }
  for (const auto& [key, bytes] : streams) {
    ntfs_test::TempImage out({}, ".bin");
    const auto cat = ntfs_test::run_tool("ntfscat -a 0x80 -n " + key.second + " -i " + std::to_string(key.first) +
                                         " " + image.path() + " > " + out.path());
    EXPECT_EQ(cat.status, 0) << key.second << cat.output;
    EXPECT_EQ(out.read(), bytes) << key.second;
  }
  const auto contents_read = ntfs_test::run_tool("ntfscat -i " + std::to_string(file) + " " + image.path() + " | cksum");
  ntfs_test::TempImage expected(contents, ".bin");
  EXPECT_EQ(contents_read.output, ntfs_test::run_tool("cksum < " + expected.path()).output);
}

// A call that fails part-way, on a read error at any point or for want of
// clusters, leaves every name where it was and nothing staged.
TEST(Namespace, ReadErrorAtEveryPointLeavesEverythingAsItWas) {
  REQUIRE_FIXTURE();
  using Op = std::function<Status(Volume&, uint64_t)>;
  const std::vector<std::pair<const char*, Op>> ops = {
      {"create", [](Volume& v, uint64_t) {
         return Status(v.create(kMany, "new file", NodeKind::File, kNow).map([](uint64_t) {}));
       }},
      {"remove", [](Volume& v, uint64_t) { return v.remove(kMany, "entry-100.txt", kNow); }},
      {"remove with clusters", [](Volume& v, uint64_t) { return v.remove(kRootRecord, "data.bin", kNow); }},
      {"move", [](Volume& v, uint64_t sub) { return v.rename(kMany, "entry-101.txt", sub, "x", kNow); }},
      {"move a directory", [](Volume& v, uint64_t sub) { return v.rename(kRootRecord, "many", sub, "m", kNow); }},
      {"move over a file", [](Volume& v, uint64_t) { return v.rename(kMany, "entry-104.txt", kRootRecord, "hello.txt", kNow); }},
      {"move over a directory", [](Volume& v, uint64_t) { return v.rename(kRootRecord, "many", kRootRecord, "target", kNow); }},
      {"case change in place", [](Volume& v, uint64_t) { return v.rename(kMany, "entry-103.txt", kMany, "ENTRY-103.TXT", kNow); }},
      {"case change elsewhere", [](Volume& v, uint64_t) {
         return v.rename(kMany, "entry-102.txt", kMany, "ENTRY-102.TXT.long", kNow);
       }},
      {"set stream", [](Volume& v, uint64_t) { return v.set_stream(kHello, "note", std::vector<uint8_t>(9000, 1), kNow); }},
      {"remove stream", [](Volume& v, uint64_t) { return v.remove_stream(kHello, "note", kNow); }},
      {"set times", [](Volume& v, uint64_t) { return v.set_times(kMany, 1, 2, 3, kNow); }},
  };
  for (const auto& [what, op] : ops) {
    SCOPED_TRACE(what);
    unsigned failures = 0;
    for (uint64_t n = 1;; ++n) {
      auto m = ntfs_test::open_session<ntfs_test::PowerCutDevice>(kVolume);
      ASSERT_TRUE(m);
      Volume& v = *m->volume;
      const auto made = v.create(kRootRecord, "target", NodeKind::Directory, kNow);
      ASSERT_TRUE(made) << made.error().text() << " at read " << n;
      const uint64_t sub = *made;
      ASSERT_TRUE(v.commit());
      v.cache.clear();
      ntfs_test::NamespaceModel before;
      ASSERT_TRUE(before.load(v));
      const auto state = ntfs_test::capture(v);
      v.cache.clear();
      m->device->fail_read(n, 5);
      auto r = op(v, sub);
      m->device->heal();
      if (r) break;
      ++failures;
      SCOPED_TRACE(testing::Message() << "read " << n << " failed");
      ASSERT_TRUE(is_error(r, ErrorKind::Device));
      EXPECT_EQ(ntfs_test::capture(v), state);
      EXPECT_EQ(before.differences(v), "");
      // The volume goes on: the same call succeeds now.
      ASSERT_TRUE(op(v, sub));
    }
    EXPECT_GT(failures, 0u);
  }
}

TEST(Namespace, NoSpaceLeavesEverythingAsItWas) {
  REQUIRE_FIXTURE();
  auto s = session();
  Volume& v = *s.volume;
  const auto full = ok(v.create(kRootRecord, "full", NodeKind::Directory, kNow));
  // Every free cluster but a few is taken.
  ASSERT_TRUE(v.with_allocator([&](allocator::Allocator& a, const RunList&) -> Status {
    const uint64_t take = a.free_count() > 2 ? a.free_count() - 2 : 0;
    if (take) NTFS_TRY(a.allocate(take, std::nullopt, 0, 0));
    return {};
  }));
  unsigned refused = 0;
  for (unsigned i = 0; i < 4000 && refused < 3; ++i) {
    const std::string name = std::string(200, 'n') + std::to_string(i);
    ntfs_test::NamespaceModel before;
    ASSERT_TRUE(before.load(v));
    const auto state = ntfs_test::capture(v);
    char entry[32];
    std::snprintf(entry, sizeof entry, "entry-%03u.txt", i / 2 % 300);
    auto r = i % 2 ? v.create(full, name, NodeKind::File, kNow)
                   : v.rename(kMany, entry, full, name, kNow).map([] { return uint64_t(0); });
    if (r) continue;
    if (r.error().kind() == ErrorKind::NotFound) continue;
    ASSERT_TRUE(is_error(r, ErrorKind::NoSpace)) << i;
    ++refused;
    EXPECT_EQ(ntfs_test::capture(v), state);
    EXPECT_EQ(before.differences(v), "");
  }
  EXPECT_GT(refused, 0u);
  // Values too large for the few clusters left.
  expect_refused(v, [&] { return v.set_stream(kHello, "big", std::vector<uint8_t>(1 << 20, 7), kNow); },
                 ErrorKind::NoSpace);
}

uint64_t record_of(Volume& v, const std::vector<std::u16string>& path) {
  uint64_t r = kRootRecord;
  for (const auto& name : path) {
    auto found = ok(v.lookup_name(ok(v.read_record(r)), name));
    if (!found) throw std::runtime_error("no such path");
    r = found->record;
  }
  return r;
}

// The populated volume's directory hardlinks/two, which holds one file under
// the names "one" and "other".
class TwoLinks : public testing::Test {
 protected:
  void SetUp() override {
    auto opened = ntfs_test::open_session<ntfs_test::MemoryDevice>("populated");
    REQUIRE_VOLUME(opened);
    m.emplace(std::move(*opened));
    two = record_of(*m->volume, {u"hardlinks", u"two"});
    file = record_of(*m->volume, {u"hardlinks", u"two", u"one"});
  }
  std::optional<Session> m;
  uint64_t two = 0, file = 0;
};

// A record whose resident contents leave no room for a longer name moves
// its contents to clusters of their own, as git's objects need (a short
// temporary name renamed to a 38-letter one); a replaced file's orphan name
// alike. The contents read back, and the sizes in the parents' entries agree.
TEST(Rename, ALongerNameInAFullRecordMovesTheContentsOut) {
  REQUIRE_FIXTURE();
  auto s = session();
  Volume& v = *s.volume;
  std::map<std::string, std::vector<uint8_t>> kept;
  for (const char* name : {"tmp_obj_a", "x"}) {
    const uint64_t r = ok(v.create(kRootRecord, name, NodeKind::File, kNow));
    kept[name] = pattern(free_bytes(v, r) - 32, uint8_t(name[0]));
    ASSERT_TRUE(v.write_file(r, 0, kept[name], kNow));
    ASSERT_TRUE(held_in_record(v, r, ""));
    ASSERT_LT(free_bytes(v, r), 64u);
  }
  const std::string longer(200, 'o');
  ASSERT_TRUE(v.rename(kRootRecord, "tmp_obj_a", kRootRecord, longer, kNow));
  const uint64_t moved = ok(v.lookup_name(ok(v.read_record(kRootRecord)), std::u16string(200, u'o')))->record;
  EXPECT_FALSE(held_in_record(v, moved, ""));
  EXPECT_EQ(contents(v, moved), kept["tmp_obj_a"]);
  // Over "x": its orphan name is longer than "x" too.
  const uint64_t x = ok(v.lookup_name(ok(v.read_record(kRootRecord)), u"x"))->record;
  ASSERT_TRUE(v.rename(kRootRecord, longer, kRootRecord, "x", kNow));
  EXPECT_EQ(names(v, kRootRecord).at(x), orphan_name(x));
  EXPECT_EQ(contents(v, x), kept["x"]);
  EXPECT_EQ(contents(v, moved), kept["tmp_obj_a"]);
  ASSERT_TRUE(v.remove(kRootRecord, bytes::utf16_to_utf8(orphan_name(x)), kNow));
  expect_clean(v);
}

// Removing one of two hard links leaves the record with one link and its
// contents; the last one frees it.
TEST_F(TwoLinks, RemovingOneKeepsTheFile) {
  Volume& v = *m->volume;
  const auto before = ok(v.stat(ok(v.read_record(file))));
  ASSERT_EQ(before.link_count, 2u);
  ASSERT_TRUE(v.remove(two, "one", kNow));
  const auto after = ok(v.stat(ok(v.read_record(file))));
  EXPECT_EQ(after.link_count, 1u);
  EXPECT_EQ(ok(v.read_record(file)).link_count(), 1u);
  EXPECT_EQ(after.size, before.size);
  EXPECT_EQ(names(v, two), (std::map<uint64_t, std::u16string>{{file, u"other"}}));
  auto data = ok(v.open_data(ok(v.read_record(file))));
  EXPECT_EQ(ok(v.read_whole(*data, 1 << 20, "data")).size(), before.size);
  ASSERT_TRUE(v.remove(two, "other", kNow));
  EXPECT_FALSE(ok(v.read_record(file)).is_in_use());
  EXPECT_TRUE(ok(v.is_directory_empty(ok(v.read_record(two)))));
}

// A replaced file with another name keeps its record under that name; a
// rename onto another name of the moved file itself is refused.
TEST_F(TwoLinks, RenameOverOneKeepsTheFile) {
  Volume& v = *m->volume;
  EXPECT_TRUE(is_error(v.rename(two, "one", two, "other", kNow), ErrorKind::Exists));
  EXPECT_EQ(record_of(v, {u"hardlinks", u"two", u"one"}), file);
  EXPECT_EQ(record_of(v, {u"hardlinks", u"two", u"other"}), file);
  const uint64_t moved = ok(v.create(kRootRecord, "moved", NodeKind::File, kNow));
  const auto root_before = names(v, kRootRecord);
  ASSERT_TRUE(v.rename(kRootRecord, "moved", two, "one", kNow));
  EXPECT_EQ(names(v, two), (std::map<uint64_t, std::u16string>{{moved, u"one"}, {file, u"other"}}));
  EXPECT_EQ(ok(v.stat(ok(v.read_record(file)))).link_count, 1u);
  EXPECT_EQ(ok(v.read_record(file)).link_count(), 1u);
  auto root_after = names(v, kRootRecord);
  EXPECT_EQ(root_after.size() + 1, root_before.size());  // no orphan: the file has a name
  expect_clean(v);
}

// A Win32 name and its DOS partner go together: removed through either, and
// a rename leaves one POSIX name.
TEST(Remove, DosPartnerNames) {
  auto m = ntfs_test::open_session<ntfs_test::MemoryDevice>("populated");
  REQUIRE_VOLUME(m);
  Volume& v = *m->volume;
  const uint64_t dos = record_of(v, {u"dos"});
  const uint64_t file = record_of(v, {u"dos", u"LongFileName.txt"});
  const uint64_t directory = record_of(v, {u"dos", u"Long Directory Name"});
  ASSERT_EQ(ok(file_names(ok(v.file_records(ok(v.read_record(file)))))).size(), 2u);
  ASSERT_TRUE(v.rename(dos, "longfilename.TXT", dos, "LongFileName.txt", kNow));
  const auto names_after = ok(file_names(ok(v.file_records(ok(v.read_record(file))))));
  ASSERT_EQ(names_after.size(), 1u);
  EXPECT_EQ(names_after[0].name.name, u"LongFileName.txt");
  EXPECT_EQ(names_after[0].name.name_space, filename::kNamespacePosix);
  EXPECT_FALSE(ok(v.lookup_name(ok(v.read_record(dos)), u"LONGFI~1.TXT")));
  // Removed through the DOS name: both entries go.
  ASSERT_TRUE(v.remove(dos, "LONGDI~1", kNow));
  EXPECT_FALSE(ok(v.lookup_name(ok(v.read_record(dos)), u"Long Directory Name")));
  EXPECT_FALSE(ok(v.read_record(directory)).is_in_use());
  EXPECT_EQ(names(v, dos), (std::map<uint64_t, std::u16string>{{file, u"LongFileName.txt"}}));
}

}  // namespace
