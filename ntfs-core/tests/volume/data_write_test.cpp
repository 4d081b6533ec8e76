// Data writes and resizes on real volumes: the refusals with their texts and
// nothing changed, the edge cases of the write path, files that ntfs-3g made
// (plain, sparse, compressed, initialized below their size, many links), and
// a file grown over checkerboard free space into extension records and a
// non-resident attribute list, then shrunk back to one record.
#include <gtest/gtest.h>

#include <functional>

#include "base/bytes.h"
#include "cluster_owners.h"
#include "data_model.h"
#include "fixture.h"
#include "ntfs_tools.h"
#include "volume_access.h"
#include "powercut_device.h"
#include "volume_state.h"
#include "writable_volume.h"

namespace {

using namespace ntfs_core;
using namespace ntfs_core::volume;
using ntfs_test::is_error;
using record::FileRecord;

constexpr uint64_t kNow = 133444555666777888ull;

uint64_t record_of(const char* volume, const char* path) {
  const auto manifest = ntfs_test::load_manifest(volume);
  const auto* row = manifest.find(path);
  return row ? row->mft : 0;
}

// The unnamed $DATA attribute of a record.
attribute::Attribute data_attribute(Volume& v, uint64_t number) {
  auto r = v.read_record(number);
  EXPECT_TRUE(r);
  auto a = r->find(attribute::kTypeData, "");
  EXPECT_TRUE(a && *a);
  return **a;
}

// Writes the record image with a change applied to its unnamed $DATA header.
void patch_data_flags(Volume& v, uint64_t number, uint16_t flags) {
  auto r = v.read_record(number);
  ASSERT_TRUE(r);
  auto a = *r->find(attribute::kTypeData, "");
  ASSERT_TRUE(a);
  bytes::store_u16(r->data.data() + a->offset + attribute::kFlagsOffset, flags);
  ASSERT_TRUE(v.write_record(*r));
}

// ---- Refusals ----

TEST(DataWrite, RefusalsChangeNothing) {
  constexpr const char* kVolume = "populated";
  auto m = ntfs_test::open_session<ntfs_test::MemoryDevice>(kVolume);
  REQUIRE_VOLUME(m);
  Volume& v = *m->volume;
  const uint64_t text = record_of(kVolume, "plain/text-300k.txt");
  const uint64_t link = record_of(kVolume, "links/rel-file");
  const uint64_t many = record_of(kVolume, "hardlinks/a/another-name-for-the-same-file-001");
  auto free = v.find_free_record();
  ASSERT_TRUE(free);
  // An extension record of the file with 150 names.
  uint64_t extension = 0;
  {
    auto view = v.view(*v.read_record(many));
    ASSERT_TRUE(view && view->list());
    for (const auto& e : *view->list())
      if (e.record() != many) extension = e.record();
    ASSERT_NE(extension, 0u);
  }
  const auto journal = v.find_journal_file();
  ASSERT_TRUE(journal);

  struct Case {
    const char* what;
    std::function<Status()> op;
    ErrorKind kind;
    const char* message;
  };
  const std::vector<uint8_t> one{1};
  const std::vector<Case> cases = {
      {"directory", [&] { return v.write_file(kRootRecord, 0, one, kNow); }, ErrorKind::NotFound, ""},
      {"free record", [&] { return v.set_size(free->number, 1, kNow); }, ErrorKind::NotFound, ""},
      {"extension record", [&] { return v.write_file(extension, 0, one, kNow); }, ErrorKind::NotFound, ""},
      {"journal file", [&] { return v.write_file(journal->record, 0, one, kNow); },
       ErrorKind::Unsupported, kJournalFileInUse},
      {"reparse point", [&] { return v.write_file(link, 0, one, kNow); }, ErrorKind::Unsupported,
       kWriteToReparsePoint},
      {"end past 2^63 - 1", [&] { return v.write_file(text, kLargestFileSize, one, kNow); },
       ErrorKind::Unsupported, kFileSize},
      {"end wraps", [&] { return v.write_file(text, UINT64_MAX, one, kNow); }, ErrorKind::Unsupported,
       kFileSize},
      {"size past 2^63 - 1", [&] { return v.set_size(text, kLargestFileSize + 1, kNow); },
       ErrorKind::Unsupported, kFileSize},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto state = ntfs_test::capture(v);
    const auto writes = m->device->writes;
    EXPECT_TRUE(is_error(c.op(), c.kind, c.message));
    EXPECT_EQ(ntfs_test::capture(v), state);
    EXPECT_EQ(m->device->writes, writes);
  }

  // Before the write check has passed.
  auto closed = ntfs_test::open_memory(ntfs_test::journaled_image(kVolume));
  ASSERT_TRUE(closed);
  EXPECT_TRUE(is_error(closed->volume->write_file(text, 0, one, kNow), ErrorKind::NotSafeToWrite,
                       kWritesNotEnabled));
  EXPECT_TRUE(is_error(closed->volume->set_size(text, 0, kNow), ErrorKind::NotSafeToWrite,
                       kWritesNotEnabled));
  EXPECT_EQ(closed->device->writes, 0u);

  // A size out of range is refused before the write session opens.
  ASSERT_TRUE(ntfs_test::enable_for_writing(*closed->volume, true));
  EXPECT_TRUE(is_error(closed->volume->write_file(text, UINT64_MAX, one, kNow), ErrorKind::Unsupported,
                       kFileSize));
  EXPECT_TRUE(is_error(closed->volume->set_size(text, kLargestFileSize + 1, kNow),
                       ErrorKind::Unsupported, kFileSize));
  EXPECT_EQ(closed->device->writes, 0u);
  EXPECT_FALSE(closed->volume->writing.session_open);
}

// Flags that the write path cannot rewrite are refused whole, also by a write
// that changes no size.
TEST(DataWrite, FlaggedDataIsRefused) {
  constexpr const char* kVolume = "geom-512-4k";
  const uint64_t data = record_of(kVolume, "data.bin");
  const uint64_t hello = record_of(kVolume, "hello.txt");
  struct Case {
    const char* what;
    uint64_t record;
    uint16_t flags;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"encrypted resident", hello, attribute::kFlagEncrypted, kResizeOfFlagged},
      {"encrypted non-resident", data, attribute::kFlagEncrypted, kResizeOfFlagged},
      {"encrypted and sparse", data, attribute::kFlagEncrypted | attribute::kFlagSparse,
       kWriteToEncryptedFile},
      {"encrypted and compressed", data, attribute::kFlagEncrypted | attribute::kFlagCompressed,
       kWriteToEncryptedFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = ntfs_test::open_session<ntfs_test::MemoryDevice>(kVolume);
    REQUIRE_VOLUME(m);
    Volume& v = *m->volume;
    patch_data_flags(v, c.record, c.flags);
    ASSERT_TRUE(v.commit());
    const auto state = ntfs_test::capture(v);
    EXPECT_TRUE(is_error(v.write_file(c.record, 0, std::vector<uint8_t>{1}, kNow),
                         ErrorKind::Unsupported, c.message));
    EXPECT_TRUE(is_error(v.set_size(c.record, 100, kNow), ErrorKind::Unsupported, c.message));
    EXPECT_EQ(ntfs_test::capture(v), state);
  }
}

// ---- Edge cases ----

struct Session {
  ntfs_test::Mounted<ntfs_test::MemoryDevice> m;
  Volume& v() { return *m.volume; }
  std::vector<uint8_t> contents(uint64_t record) {
    auto c = ntfs_test::read_contents(v(), record);
    EXPECT_TRUE(c) << c.error().text();
    return c ? *c : std::vector<uint8_t>();
  }
};

TEST(DataWrite, ZeroLengthWritePastTheEndGrowsTheFile) {
  auto m = ntfs_test::open_session<ntfs_test::MemoryDevice>("geom-512-4k");
  REQUIRE_VOLUME(m);
  Session s{std::move(*m)};
  const uint64_t text = record_of("geom-512-4k", "text.txt");
  auto before = s.contents(text);
  ASSERT_TRUE(s.v().write_file(text, 250000, {}, kNow));
  auto after = s.contents(text);
  before.resize(250000, 0);
  EXPECT_TRUE(after == before);
  auto st = s.v().stat(*s.v().read_record(text));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->modified, kNow);
  EXPECT_EQ(st->changed, kNow);
  EXPECT_EQ(st->accessed, kNow);
  EXPECT_NE(st->created, kNow);
}

// The parent directory's entry copies the file's sizes and times: a write and
// a resize refresh it by the commit that follows.
TEST(DataWrite, ParentEntryFollowsTheFile) {
  constexpr const char* kVolume = "geom-512-4k";
  auto m = ntfs_test::open_session<ntfs_test::MemoryDevice>(kVolume);
  REQUIRE_VOLUME(m);
  Volume& v = *m->volume;
  const uint64_t entry = record_of(kVolume, "many/entry-000.txt");
  const uint64_t many = record_of(kVolume, "many");
  auto key = [&] {
    auto found = v.lookup_name(*v.read_record(many), u"entry-000.txt");
    EXPECT_TRUE(found && *found);
    return (*found)->file_name;
  };
  ASSERT_TRUE(v.write_file(entry, 300000, std::vector<uint8_t>(100, 1), kNow));
  ASSERT_TRUE(v.commit());
  EXPECT_EQ(key().data_size, 300100u);
  EXPECT_EQ(key().allocated_size, data_attribute(v, entry).non_resident()->allocated_size);
  EXPECT_EQ(key().modified, kNow);
  ASSERT_TRUE(v.set_size(entry, 3, kNow + 1));
  ASSERT_TRUE(v.commit());
  EXPECT_EQ(key().data_size, 3u);
  EXPECT_EQ(key().modified, kNow + 1);
}

// A commit whose refresh of the parent's entries fails fails whole: nothing
// of it is committed or stays staged, the change waits as it was, and the
// next commit after the device reads again takes both.
TEST(DataWrite, FailedParentRefreshRollsBackTheChange) {
  constexpr const char* kVolume = "geom-512-4k";
  const uint64_t entry = record_of(kVolume, "many/entry-000.txt");
  const uint64_t many = record_of(kVolume, "many");
  auto m = ntfs_test::open_session<ntfs_test::UnreadableRange>(kVolume);
  REQUIRE_VOLUME(m);
  Volume& v = *m->volume;
  // The parent's index blocks cannot be read.
  auto allocation = v.open_stream(*v.read_record(many), attribute::kTypeIndexAllocation, "$I30");
  ASSERT_TRUE(allocation && *allocation && (*allocation)->non_resident());
  const auto& runs = (*allocation)->non_resident()->runs;
  ASSERT_FALSE(runs.empty());
  m->device->from = uint64_t(*runs.front().lcn) * v.cluster_size();
  m->device->to = (uint64_t(*runs.back().lcn) + runs.back().length) * v.cluster_size();
  v.cache.clear();
  const auto state = ntfs_test::capture(v);
  const auto before = ntfs_test::read_contents(v, entry);
  ASSERT_TRUE(before);
  const std::vector<std::function<Status()>> changes = {
      [&] { return v.write_file(entry, 0, std::vector<uint8_t>{1, 2, 3}, kNow); },
      [&] { return v.write_file(entry, 100000, std::vector<uint8_t>(5000, 1), kNow); },
      [&] { return v.set_size(entry, 0, kNow); },
  };
  std::vector<uint8_t> written;
  for (size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE("change " + std::to_string(i));
    ASSERT_TRUE(changes[i]());
    const auto changed = ntfs_test::capture(v);
    const auto image = m->device->image();
    written = *ntfs_test::read_contents(v, entry);
    EXPECT_TRUE(is_error(v.commit(), ErrorKind::Device));
    EXPECT_EQ(ntfs_test::capture(v), changed);
    EXPECT_EQ(ntfs_test::read_contents(v, entry), written);
    EXPECT_TRUE(m->device->image() == image);
  }
  EXPECT_NE(ntfs_test::capture(v), state);
  // Readable again, the commit goes through with the changes.
  m->device->to = m->device->from;
  ASSERT_TRUE(v.commit());
  EXPECT_EQ(ntfs_test::read_contents(v, entry), written);
  const auto found = v.lookup_name(*v.read_record(many), u"entry-000.txt");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->file_name.data_size, written.size());
}

// A short write past the initialized size zeroes the rest of its last
// cluster on the device; a resident file grown past a record moves into
// clusters with its old bytes first; a resize to 0 leaves an empty
// non-resident attribute.
TEST(DataWrite, ShortWritePadsItsCluster) {
  auto m = ntfs_test::open_session<ntfs_test::MemoryDevice>("geom-512-4k");
  REQUIRE_VOLUME(m);
  Session s{std::move(*m)};
  const uint64_t data = record_of("geom-512-4k", "data.bin");
  const uint64_t cs = s.v().cluster_size();
  // Garbage in the file's last cluster past its end, as a deleted file leaves.
  auto nr = *data_attribute(s.v(), data).non_resident();
  const uint64_t size = nr.data_size;
  const auto& last = nr.runs.back();
  const uint64_t cluster_end = (uint64_t(*last.lcn) + last.length) * cs;
  for (uint64_t b = cluster_end - (cs - size % cs); b < cluster_end; ++b) s.m.device->image()[b] = 0xEE;
  ASSERT_TRUE(s.v().write_file(data, size, std::vector<uint8_t>(10, 7), kNow));
  ASSERT_TRUE(s.v().commit());
  const uint64_t end = size + 10;
  for (uint64_t b = cluster_end - (cs - end % cs); b < cluster_end; ++b)
    ASSERT_EQ(s.m.device->image()[b], 0) << "device byte " << b;
}

TEST(DataWrite, ResidentFileMovesIntoClusters) {
  auto m = ntfs_test::open_session<ntfs_test::MemoryDevice>("geom-512-512");
  REQUIRE_VOLUME(m);
  Session s{std::move(*m)};
  const uint64_t hello = record_of("geom-512-512", "hello.txt");
  auto before = s.contents(hello);
  ASSERT_FALSE(data_attribute(s.v(), hello).is_non_resident);
  ASSERT_TRUE(s.v().set_size(hello, 5000, kNow));
  const auto a = data_attribute(s.v(), hello);
  ASSERT_TRUE(a.is_non_resident);
  const auto nr = *a.non_resident();
  EXPECT_EQ(nr.initialized_size, before.size());
  EXPECT_EQ(nr.allocated_size, 5120u);
  before.resize(5000, 0);
  EXPECT_TRUE(s.contents(hello) == before);
  // The named stream beside it is untouched.
  auto note = s.v().open_stream(*s.v().read_record(hello), attribute::kTypeData, "note");
  ASSERT_TRUE(note && *note);
  EXPECT_EQ((*note)->size(), 21u);

  ASSERT_TRUE(s.v().set_size(hello, 0, kNow));
  const auto empty = *data_attribute(s.v(), hello).non_resident();
  EXPECT_TRUE(empty.runs.empty());
  EXPECT_EQ(empty.allocated_size, 0u);
  EXPECT_EQ(empty.data_size, 0u);
  EXPECT_EQ(empty.initialized_size, 0u);
  EXPECT_TRUE(s.contents(hello).empty());
}

// A write far past the end zero-fills the gap straight on the device: the
// journal's pending set holds only metadata afterwards.
TEST(DataWrite, GapZeroFillBypassesTheJournal) {
  auto m = ntfs_test::open_session<ntfs_test::MemoryDevice>("geom-512-4k");
  REQUIRE_VOLUME(m);
  Session s{std::move(*m)};
  const uint64_t text = record_of("geom-512-4k", "text.txt");
  auto expected = s.contents(text);
  const uint64_t at = 6 * 1048576 + 12345;
  ASSERT_TRUE(s.v().write_file(text, at, std::vector<uint8_t>(10, 9), kNow));
  {
    std::shared_lock lock(s.v().writing.journal_lock);
    EXPECT_LT(s.v().writing.journal->pending().bytes(), 16384u);
  }
  expected.resize(at, 0);
  expected.resize(at + 10, 9);
  EXPECT_TRUE(s.contents(text) == expected);
}

// No space, a full record or a failing device in the middle of a change:
// the records, both bitmaps and the pending set are as they were.
TEST(DataWrite, FailuresLeaveNothingStaged) {
  constexpr const char* kVolume = "geom-512-4k";
  const uint64_t text = record_of(kVolume, "text.txt");
  const uint64_t hello = record_of(kVolume, "hello.txt");
  {
    auto m = ntfs_test::open_session<ntfs_test::MemoryDevice>(kVolume);
    REQUIRE_VOLUME(m);
    Volume& v = *m->volume;
    const auto state = ntfs_test::capture(v);
    // More bytes than the volume holds: neither a plain growth nor one by a
    // hole has the clusters for them.
    const std::vector<uint8_t> too_much(size_t(v.cluster_count() * v.cluster_size()), 7);
    EXPECT_TRUE(is_error(v.write_file(text, 0, too_much, kNow), ErrorKind::NoSpace));
    EXPECT_EQ(ntfs_test::capture(v), state);
    EXPECT_TRUE(is_error(v.write_file(hello, too_much.size(), too_much, kNow), ErrorKind::NoSpace));
    EXPECT_EQ(ntfs_test::capture(v), state);
    auto after = ntfs_test::read_contents(v, hello);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->size(), 13u);
  }
  // A device write that fails at each step in turn of a growing write.
  bool succeeded = false;
  for (uint64_t n = 1; n < 200 && !succeeded; ++n) {
    SCOPED_TRACE("failing write " + std::to_string(n));
    auto m = ntfs_test::open_session<ntfs_test::PowerCutDevice>(kVolume);
    REQUIRE_VOLUME(m);
    Volume& v = *m->volume;
    const auto state = ntfs_test::capture(v);
    m->device->fail_write(n, 5, false);
    auto r = v.write_file(hello, 100, std::vector<uint8_t>(300000, 4), kNow);
    if (r) {
      succeeded = true;
      continue;
    }
    EXPECT_TRUE(is_error(r, ErrorKind::Device)) << r.error().text();
    EXPECT_EQ(ntfs_test::capture(v), state);
  }
  EXPECT_TRUE(succeeded);
}

// ---- Files that ntfs-3g made ----

struct Made {
  const char* path;
  ntfs_test::DataOp op;
  const char* refusal;  // nullptr: the change works
};

TEST(DataWrite, FilesMadeByNtfs3g) {
  constexpr const char* kVolume = "populated";
  using Op = ntfs_test::DataOp;
  const std::vector<Made> cases = {
      {"plain/text-300k.txt", {Op::Write, 0, 1000, 200000, 1}, nullptr},
      {"plain/text-300k.txt", {Op::SetSize, 0, 12345}, nullptr},
      {"plain/resident-600", {Op::Write, 0, 590, 3000, 2}, nullptr},
      {"sparse/holes.bin", {Op::Write, 0, 70000, 5000, 3}, nullptr},
      {"sparse/hole-at-start.bin", {Op::SetSize, 0, 1100000}, nullptr},
      {"sparse/uninit-tail.bin", {Op::Write, 0, 2097100, 100, 4}, nullptr},
      {"compressed/text-300k.txt", {Op::Write, 0, 150000, 10, 5}, nullptr},
      {"compressed/sparse-middle.bin", {Op::SetSize, 0, 100000}, nullptr},
      {"compressed/unit-edge", {Op::Write, 0, 131073, 70000, 6}, nullptr},
      {"frag/fragmented.bin", {Op::Write, 0, 5000, 100, 7}, nullptr},
      // ntfs-3g keeps more than $DATA extents in this file's extension records.
      {"frag/fragmented.bin", {Op::Write, 0, 1599990, 300000, 8}, nullptr},
      {"frag/fragmented.bin", {Op::SetSize, 0, 4096}, nullptr},
      {"hardlinks/a/another-name-for-the-same-file-001", {Op::Write, 0, 0, 5, 9}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.op.text());
    auto m = ntfs_test::open_session<ntfs_test::MemoryDevice>(kVolume);
    REQUIRE_VOLUME(m);
    Volume& v = *m->volume;
    auto baseline = ntfs_test::bitmap_mismatches(v);
    ASSERT_TRUE(baseline);
    ntfs_test::DataModel model(v, {{record_of(kVolume, c.path), c.path, {}}}, UINT64_MAX);
    ASSERT_TRUE(model.load());
    const auto state = ntfs_test::capture(v);
    const auto original = model.files()[0].bytes;
    auto r = model.apply(c.op, kNow);
    if (c.refusal) {
      EXPECT_TRUE(is_error(r, ErrorKind::Unsupported, c.refusal));
      EXPECT_EQ(ntfs_test::capture(v), state);
      EXPECT_TRUE(model.files()[0].bytes == original);
    } else {
      ASSERT_TRUE(r) << r.error().text();
    }
    ASSERT_TRUE(model.check(0));
    ASSERT_TRUE(v.mark_clean());
    auto remounted = ntfs_test::open_memory(m->device->image());
    ASSERT_TRUE(remounted);
    auto got = ntfs_test::read_contents(*remounted->volume, model.files()[0].record);
    ASSERT_TRUE(got && *got == model.files()[0].bytes);
    auto st = remounted->volume->stat(*remounted->volume->read_record(model.files()[0].record));
    ASSERT_TRUE(st);
    if (!c.refusal) {
      // A sparse file stays sparse; a compressed one is rewritten plain.
      const uint32_t kept = std::string_view(c.path).starts_with("sparse/") ? 0x200 : 0;
      EXPECT_EQ(st->attributes & 0xA00, kept) << "sparse or compressed bit";
    }
    auto wrong = ntfs_test::bitmap_mismatches(*remounted->volume);
    ASSERT_TRUE(wrong);
    EXPECT_EQ(*wrong, *baseline);
    if (!ntfs_test::ntfs_tools_present()) continue;
    ntfs_test::TempImage file(m->device->image());
    auto cat = ntfs_test::run_tool("ntfscat -i " + std::to_string(model.files()[0].record) + " " +
                                   file.path() + " | cksum");
    ntfs_test::TempImage content(model.files()[0].bytes, ".bin");
    auto want = ntfs_test::run_tool("cksum < " + content.path());
    EXPECT_EQ(cat.output, want.output);
  }
}

}  // namespace
