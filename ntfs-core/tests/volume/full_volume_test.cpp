// Filling a volume to the last cluster: creates run until they find no room,
// with a commit and one more try on NoSpace as the C interface makes them;
// with or without a journal, they stop only when no cluster is left. On a
// volume with no cluster left, removals still succeed.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fixture.h"
#include "ntfs_tools.h"
#include "volume_access.h"
#include "volume_patch.h"
#include "volume_state.h"
#include "writable_volume.h"

namespace {

using namespace ntfs_core;
using namespace ntfs_core::volume;

constexpr const char* kVolume = "geom-512-4k";
constexpr uint64_t kNow = 133444555666777888ull;

// One file takes every free cluster but `left`; committed.
void leave_free_clusters(Volume& v, uint64_t left) {
  auto filler = v.create(kRootRecord, "filler", NodeKind::File, kNow);
  ASSERT_TRUE(filler);
  ASSERT_TRUE(ntfs_test::run_changing(
      v, [&] { return v.set_size(*filler, (*v.free_clusters() - left) * v.cluster_size(), kNow); }));
  ASSERT_TRUE(v.commit());
  ASSERT_EQ(*v.free_clusters(), left);
}

void take_every_cluster(Volume& v) { leave_free_clusters(v, 0); }

// Marked clean, the volume passes our check.
void expect_clean(Volume& v) {
  ASSERT_TRUE(v.mark_clean());
  auto checked = v.check();
  ASSERT_TRUE(checked);
  EXPECT_TRUE(checked->first.is_clean()) << ntfs_test::describe(checked->first);
}

TEST(FullVolume, CreatesStopOnlyWhenNoClusterIsLeft) {
  std::vector<uint64_t> created;
  for (const bool journal : {false, true}) {
    SCOPED_TRACE(journal ? "with the journal" : "without a journal");
    auto m = ntfs_test::open_session<ntfs_test::MemoryDevice>(kVolume, journal);
    REQUIRE_VOLUME(m);
    Volume& v = *m->volume;
    const uint64_t cs = v.cluster_size();
    auto dir = v.create(kRootRecord, "full", NodeKind::Directory, kNow);
    ASSERT_TRUE(dir);
    auto filler = v.create(kRootRecord, "filler", NodeKind::File, kNow);
    ASSERT_TRUE(filler);
    // A few clusters left: each new index block of the directory takes one.
    ASSERT_TRUE(ntfs_test::run_changing(v, [&] { return v.set_size(*filler, (*v.free_clusters() - 6) * cs, kNow); }));
    ASSERT_TRUE(v.commit());
    uint64_t n = 0;
    for (;; ++n) {
      // Long names fill index blocks quickly.
      const std::string name = std::to_string(n) + std::string(200, 'x');
      auto r = ntfs_test::run_changing(v, [&] { return v.create(*dir, name, NodeKind::File, kNow); });
      if (!r) {
        ASSERT_EQ(r.error().kind(), ErrorKind::NoSpace) << r.error().text();
        break;
      }
    }
    ASSERT_TRUE(v.commit());
    EXPECT_EQ(*v.free_clusters(), 0u) << "after " << n << " creates";
    created.push_back(n);
    expect_clean(v);
  }
  EXPECT_EQ(created[0], created[1]);
}

// A file whose streams moved out to extension records under an attribute
// list in clusters of its own; every cluster of the volume then taken. Each
// removal shrinks the list, which must not need a cluster (with the journal
// the list's old clusters come free only at the next commit).
TEST(FullVolume, StreamsComeOffAFileWithAListInClusters) {
  constexpr unsigned kStreams = 24;
  for (const bool journal : {false, true}) {
    SCOPED_TRACE(journal ? "with the journal" : "without a journal");
    auto m = ntfs_test::open_session<ntfs_test::MemoryDevice>("geom-4k-4k", journal);
    REQUIRE_VOLUME(m);
    Volume& v = *m->volume;
    auto file = v.create(kRootRecord, "streams", NodeKind::File, kNow);
    ASSERT_TRUE(file);
    const std::vector<uint8_t> value(300, 0x5A);
    auto name = [](unsigned i) { return std::to_string(i) + std::string(120, 's'); };
    for (unsigned i = 0; i < kStreams; ++i)
      ASSERT_TRUE(ntfs_test::run_changing(v, [&] { return v.set_stream(*file, name(i), value, kNow); }));
    auto record = v.read_record(*file);
    ASSERT_TRUE(record);
    auto list = record->find(attribute::kTypeAttributeList, "");
    ASSERT_TRUE(list && *list);
    ASSERT_TRUE((*list)->is_non_resident);

    ASSERT_NO_FATAL_FAILURE(take_every_cluster(v));

    for (unsigned i = 0; i < kStreams; ++i) {
      auto r = ntfs_test::run_changing(v, [&] { return v.remove_stream(*file, name(i), kNow); });
      ASSERT_TRUE(r) << "stream " << i << ": " << r.error().text();
    }
    ASSERT_TRUE(v.commit());
    record = v.read_record(*file);
    ASSERT_TRUE(record);
    list = record->find(attribute::kTypeAttributeList, "");
    ASSERT_TRUE(list);
    EXPECT_FALSE(*list);
    expect_clean(v);
    if (!ntfs_test::ntfs_tools_present()) continue;
    ntfs_test::TempImage image(m->device->image());
    auto fix = ntfs_test::run_tool("ntfsfix -n " + image.path());
    EXPECT_EQ(fix.status, 0) << fix.output;
  }
}

// A list that goes to fresh clusters of a fragmented volume may need more
// runs than it had: the base record, full but for the room kept for the
// list, must then give up more attributes instead of refusing with "record
// full" (the namespace exerciser's 10,000-operation run on the 512-byte
// geometry, seed 0, op 1137).
TEST(FullVolume, AListOnScatteredClustersStillFitsItsBaseRecord) {
  auto m = ntfs_test::open_session<ntfs_test::MemoryDevice>("geom-512-512");
  REQUIRE_VOLUME(m);
  Volume& v = *m->volume;
  const uint64_t cs = v.cluster_size();
  auto file = v.create(kRootRecord, "streams", NodeKind::File, kNow);
  ASSERT_TRUE(file);
  const std::vector<uint8_t> one(1, 0x5A);
  // Streams of one size: the base record keeps some, the others move out,
  // and the list goes to clusters of its own, in one run.
  for (unsigned i = 0; i < 120; ++i)
    ASSERT_TRUE(ntfs_test::run_changing(v, [&] { return v.set_stream(*file, "fill " + std::to_string(100 + i), one, kNow); }));
  // Its contents take the room the base record has left beside the list
  // and the few runs more (up to 80 bytes of list attribute) kept for it.
  {
    auto record = v.read_record(*file);
    ASSERT_TRUE(record);
    auto list = record->find(attribute::kTypeAttributeList, "");
    ASSERT_TRUE(list && *list && (*list)->is_non_resident);
    const size_t room = record->data.size() - record->used;
    const size_t kept = std::max<size_t>(80, (*list)->bytes.size()) - (*list)->bytes.size();
    ASSERT_GE(room, kept);
    ASSERT_TRUE(ntfs_test::run_changing(v, [&] { return v.set_size(*file, room - kept, kNow); }));
  }
  // Free space only in single clusters: small files of two clusters each
  // give up their second.
  std::vector<uint64_t> small;
  for (unsigned i = 0; i < 96; ++i) {
    auto r = v.create(kRootRecord, "small " + std::to_string(i), NodeKind::File, kNow);
    ASSERT_TRUE(r);
    ASSERT_TRUE(ntfs_test::run_changing(v, [&] { return v.set_size(*r, 2 * cs, kNow); }));
    small.push_back(*r);
  }
  auto filler = v.create(kRootRecord, "filler", NodeKind::File, kNow);
  ASSERT_TRUE(filler);
  ASSERT_TRUE(ntfs_test::run_changing(v, [&] { return v.set_size(*filler, *v.free_clusters() * cs, kNow); }));
  for (uint64_t r : small) ASSERT_TRUE(ntfs_test::run_changing(v, [&] { return v.set_size(r, cs, kNow); }));
  ASSERT_TRUE(v.commit());
  // More streams: each makes the list longer, and it goes to scattered
  // clusters, in more runs than its attribute had.
  for (unsigned i = 0; i < 4; ++i) {
    auto r = ntfs_test::run_changing(v, [&] { return v.set_stream(*file, "more " + std::to_string(100 + i), one, kNow); });
    ASSERT_TRUE(r) << "stream " << i << ": " << r.error().text();
  }
  ASSERT_TRUE(v.commit());
  expect_clean(v);
}

// In clusters, named at length: the largest attribute of a base record, the
// first to move out to an extension record.
const std::string kKept(200, 'k');

bool base_holds(Volume& v, uint64_t file, const std::string& name) {
  auto base = v.read_record(file);
  if (!base) return true;
  auto found = base->find(attribute::kTypeData, name);
  return !found || found->has_value();
}

// A new file with `value` in its stream kKept, then streams of 200 bytes
// until kKept has left the base record.
void make_file_with_kept_moved_out(Volume& v, uint64_t& file, const std::vector<uint8_t>& value) {
  auto made = v.create(kRootRecord, "streams", NodeKind::File, kNow);
  ASSERT_TRUE(made);
  file = *made;
  ASSERT_TRUE(ntfs_test::run_changing(v, [&] { return v.set_stream(file, kKept, value, kNow); }));
  for (int i = 0; i < 100 && base_holds(v, file, kKept); ++i)
    ASSERT_TRUE(ntfs_test::run_changing(
        v, [&] { return v.set_stream(file, "s" + std::to_string(i), std::vector<uint8_t>(200, 1), kNow); }));
  ASSERT_FALSE(base_holds(v, file, kKept));
}

// A stream's new value that finds no clusters is refused with NoSpace, and
// the old value stays: the old one must not leave before the new one has
// its clusters. Without a journal a write of the records cannot be undone,
// and the old value was lost, in two ways:
// - the value's own clusters (found by the namespace fuzz target; its input
//   joins the corpus as replace_refused_for_want_of_clusters);
// - the base record must first make room, and the resident stream moved
//   out to clusters finds none: the removal from the extension record had
//   been written before that move.
TEST(FullVolume, AStreamValueRefusedForWantOfClustersKeepsTheOldOne) {
  struct Case {
    const char* name;
    // Takes the clusters away and sets the new value.
    std::function<void(Volume&, uint64_t file, std::vector<uint8_t>& value)> prepare;
  };
  const Case cases[] = {
      {"none for the value",
       [](Volume& v, uint64_t, std::vector<uint8_t>& value) {
         ASSERT_NO_FATAL_FAILURE(take_every_cluster(v));
         value.assign(3 * v.record_size() + v.cluster_size(), 0xA5);
       }},
      {"none for a stream moved out to make room",
       [](Volume& v, uint64_t file, std::vector<uint8_t>& value) {
         // A resident stream that leaves the base record too little room
         // for the header of a value in clusters.
         auto base = v.read_record(file);
         ASSERT_TRUE(base);
         const size_t fill = (v.record_size() - base->used - 32 - 32 - 16) & ~size_t(7);
         ASSERT_TRUE(ntfs_test::run_changing(
             v, [&] { return v.set_stream(file, "t", std::vector<uint8_t>(fill, 0x33), kNow); }));
         ASSERT_TRUE(base_holds(v, file, "t"));
         // Two clusters left, both for the new value: none for moving "t" out.
         ASSERT_NO_FATAL_FAILURE(leave_free_clusters(v, 2));
         value.assign(2 * v.cluster_size(), 0xA5);
       }},
  };
  for (const auto& c : cases) {
    for (const bool journal : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (journal ? ", with the journal" : ", without a journal"));
      auto m = ntfs_test::open_session<ntfs_test::MemoryDevice>(kVolume, journal);
      REQUIRE_VOLUME(m);
      Volume& v = *m->volume;
      const std::vector<uint8_t> old_value(3 * v.record_size(), 0x5A);
      uint64_t file = 0;
      ASSERT_NO_FATAL_FAILURE(make_file_with_kept_moved_out(v, file, old_value));
      std::vector<uint8_t> value;
      ASSERT_NO_FATAL_FAILURE(c.prepare(v, file, value));

      auto r = ntfs_test::run_changing(v, [&] { return v.set_stream(file, kKept, value, kNow); });
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::NoSpace) << r.error().text();
      ASSERT_TRUE(v.commit());
      auto record = v.read_record(file);
      ASSERT_TRUE(record);
      auto stream = v.open_stream(*record, attribute::kTypeData, kKept);
      ASSERT_TRUE(stream && *stream) << "the old value is gone";
      EXPECT_EQ(v.read_whole(**stream, 1 << 20, "stream"), old_value);
      expect_clean(v);
    }
  }
}

// A directory short of room moves its index root's entries to a block
// first; a value that then finds no clusters leaves the old one. Without a
// journal the old value's removal went to the device with the moved root.
// There the move is written and stays: the volume is left for repair, which
// finds it sound.
TEST(FullVolume, ADirectoryStreamRefusedAfterItsRootMovedKeepsTheOldOne) {
  for (const bool journal : {false, true}) {
    SCOPED_TRACE(journal ? "with the journal" : "without a journal");
    auto m = ntfs_test::open_session<ntfs_test::MemoryDevice>(kVolume, journal);
    REQUIRE_VOLUME(m);
    Volume& v = *m->volume;
    auto dir = v.create(kRootRecord, "d", NodeKind::Directory, kNow);
    ASSERT_TRUE(dir);
    ASSERT_TRUE(v.create(*dir, std::string(200, 'f'), NodeKind::File, kNow));
    const std::vector<uint8_t> old_value(8, 0x5A);
    ASSERT_TRUE(ntfs_test::run_changing(v, [&] { return v.set_stream(*dir, "s", old_value, kNow); }));
    // One cluster left: the index block takes it, none is left for the value.
    ASSERT_NO_FATAL_FAILURE(leave_free_clusters(v, 1));

    // Short of room even without "s", and too long to fit beside the
    // index's new attributes.
    const std::vector<uint8_t> value(v.record_size() - 200, 0xA5);
    auto r = ntfs_test::run_changing(v, [&] { return v.set_stream(*dir, "s", value, kNow); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::NoSpace) << r.error().text();
    // With the journal the rollback takes the move back.
    EXPECT_EQ(*v.free_clusters(), journal ? 1u : 0u) << "the root did not move";
    auto record = v.read_record(*dir);
    ASSERT_TRUE(record);
    auto stream = v.open_stream(*record, attribute::kTypeData, "s");
    ASSERT_TRUE(stream && *stream) << "the old value is gone";
    EXPECT_EQ(v.read_whole(**stream, 1 << 20, "stream"), old_value);
    if (journal) {
      ASSERT_TRUE(v.commit());
      expect_clean(v);
    } else {
      auto repaired = v.repair();
      ASSERT_TRUE(repaired);
      EXPECT_TRUE(repaired->is_clean()) << ntfs_test::describe(*repaired);
    }
  }
}

}  // namespace
