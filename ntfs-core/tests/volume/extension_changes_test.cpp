// Changes on the extension-records volume, whose files ntfs-3g spread over
// extension records: names, index roots, streams and extended attributes
// that lie outside the base record are changed where they lie, and each
// change leaves a volume that the engine's check and ntfsfix accept.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "data_model.h"
#include "fixture.h"
#include "ntfs_tools.h"
#include "volume_patch.h"
#include "volume_state.h"
#include "writable_volume.h"

namespace {

using namespace ntfs_core;
using namespace ntfs_core::volume;

// These tests change files whose attributes lie outside their base records. The fixture mounts the
// volume in memory, and a test looks up record numbers by path, makes its changes through change()
// and ends with expect_sound(). That last call commits, then mounts a copy of the image afresh, so
// what it checks is what reached the device and not what the first mount remembers. Numbers are
// taken before a change because the path may be gone after it. The journal test at the end does
// its own mounting.
constexpr std::string_view kVolume = "extension-records";
constexpr uint64_t kNow = 133444555666777888ull;

// The name is 246 letters and ".txt", 250 characters in all, close to the 255 that NTFS allows. In
// UTF-16 it takes 500 bytes.
std::string xattr_file(char c) { return "xattr/" + std::string(246, c) + ".txt"; }

// GoogleTest builds a new fixture object for each test, so SetUp mounts the volume anew and a test
// cannot build on what another one changed.
class ExtensionChanges : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ntfs_test::has_fixture(kVolume)) NTFS_FIXTURE_MISSING("extension-records.img");
    // The second argument asks for a session with the journal, as the journal flag in
    // full_volume_test.cpp does.
    auto m = ntfs_test::open_session<ntfs_test::MemoryDevice>(kVolume, true);
    REQUIRE_VOLUME(m);
    m_ = std::move(*m);
  }
  Volume& v() { return *m_.volume; }
  // It returns a value, so it can use EXPECT but not ASSERT, which needs a void function. A path
  // that does not resolve marks the test failed and gives 0.
  uint64_t record_of(std::string_view path) {
    auto r = ntfs_test::resolve_path(v(), path);
    EXPECT_TRUE(r) << path << ": " << r.error().text();
    return r ? r->number : 0;
  }
  // A failed ASSERT here leaves only change(), not the test that called it, so later steps still
  // run and may fail as a consequence. The first failure is the one to look at.
  template <class Op>
  void change(const char* what, Op&& op) {
    SCOPED_TRACE(what);
    auto r = ntfs_test::run_changing(v(), op);
    ASSERT_TRUE(r) << r.error().text();
  }
  // Commits, and checks a fresh mount of the image: the engine's check finds
  // nothing, and ntfsfix accepts it.
  void expect_sound() {
    // The commit has to come before the image is copied below, or the new mount would not see the
    // last changes.
    ASSERT_TRUE(v().commit());
    ASSERT_TRUE(v().mark_clean());
    auto again = ntfs_test::open_memory(m_.device->image(), false);
    ASSERT_TRUE(again) << again.error().text();
    auto checked = again->volume->check();
    ASSERT_TRUE(checked) << checked.error().text();
    EXPECT_TRUE(checked->first.is_clean()) << ntfs_test::describe(checked->first);
    // Without the tools installed only the engine's own check counts.
    if (!ntfs_test::ntfs_tools_present()) return;
    ntfs_test::TempImage image(m_.device->image());
    // With -n ntfsfix only reports and writes nothing.
    auto fix = ntfs_test::run_tool("ntfsfix -n " + image.path());
    EXPECT_EQ(fix.status, 0) << fix.output;
  }

  // Holds the device beside the volume, since expect_sound() copies the image from it.
  ntfs_test::Mounted<ntfs_test::MemoryDevice> m_;
};

TEST_F(ExtensionChanges, RemovingANameKeepsTheListAndTheLinkCount) {
  const uint64_t file = record_of("links/two/name-001-a");
  const uint64_t two = record_of("links/two");
  change("remove", [&] { return v().remove(two, "name-001-a", kNow); });
  auto st = v().stat(*v().read_record(file));
  ASSERT_TRUE(st) << st.error().text();
  // The file starts with 301 names, and one removal leaves 300.
  EXPECT_EQ(st->link_count, 300u);
  EXPECT_FALSE(ntfs_test::resolve_path(v(), "links/two/name-001-a"));
  // Names in both directories must still lead to the same record, which they reach only if the
  // remaining name attributes and index entries agree.
  EXPECT_EQ(record_of("links/two/name-004-abcd"), file);
  EXPECT_EQ(record_of("links/one/original"), file);
  expect_sound();
}

// With no cluster left, a name and a stream still go from files whose lists
// lie in clusters: a shorter list is written over its old clusters.
TEST_F(ExtensionChanges, RemovalsOnAFullVolume) {
  auto filler = v().create(kRootRecord, "filler", NodeKind::File, kNow);
  ASSERT_TRUE(filler) << filler.error().text();
  // The filler asks for exactly the free clusters times the cluster size, so nothing is left over.
  change("fill", [&] { return v().set_size(*filler, *v().free_clusters() * v().cluster_size(), kNow); });
  ASSERT_TRUE(v().commit());
  // Counted after the commit, because with a journal clusters given up earlier come free only
  // then. The removals below prove nothing unless this is zero.
  ASSERT_EQ(*v().free_clusters(), 0u);
  const uint64_t two = record_of("links/two");
  change("remove name", [&] { return v().remove(two, "name-001-a", kNow); });
  EXPECT_FALSE(ntfs_test::resolve_path(v(), "links/two/name-001-a"));
  const uint64_t many = record_of("streams/many.txt");
  auto file = v().read_record(many);
  ASSERT_TRUE(file);
  auto streams = v().list_streams(*file);
  ASSERT_TRUE(streams && !streams->empty());
  // Copied, since the name is needed by the removal; any stream of the file will do.
  const std::string name = streams->front();
  change("remove stream", [&] { return v().remove_stream(many, name, kNow); });
  expect_sound();
}

TEST_F(ExtensionChanges, NamesInExtensionRecordsAreRenamedAndRemoved) {
  const uint64_t file = record_of("links/one/original");
  const uint64_t one = record_of("links/one");
  const uint64_t streams = record_of("streams");
  change("rename a link", [&] { return v().rename(one, "original", one, "renamed", kNow); });
  // The link moves to another directory but stays a name of the same file, so the link count does
  // not change.
  change("rename across", [&] { return v().rename(one, "name-003-abc", streams, "moved-link", kNow); });
  change("remove a link", [&] { return v().remove(one, "name-006-abcdef", kNow); });
  const uint64_t many = record_of("streams/many.txt");
  change("rename a file with its name outside", [&] {
    // The new name has 204 characters against 8, so the name attribute in the extension record
    // grows by 392 bytes of UTF-16.
    return v().rename(streams, "many.txt", streams, std::string(200, 'm') + ".txt", kNow);
  });
  EXPECT_EQ(record_of("links/one/renamed"), file);
  EXPECT_EQ(record_of("streams/moved-link"), file);
  EXPECT_EQ(record_of("streams/" + std::string(200, 'm') + ".txt"), many);
  auto st = v().stat(*v().read_record(file));
  ASSERT_TRUE(st);
  // Two renames keep all 301 names and the one removal takes the count to 300.
  EXPECT_EQ(st->link_count, 300u);
  change("remove that file", [&] { return v().remove(streams, std::string(200, 'm') + ".txt", kNow); });
  expect_sound();
}

TEST_F(ExtensionChanges, CreatesInADirectoryWhoseRootIsInAnExtensionRecord) {
  for (const char* path : {"grown/big", "streams/dir"}) {
    SCOPED_TRACE(path);
    const uint64_t dir = record_of(path);
    for (const auto kind : {NodeKind::Directory, NodeKind::File}) {
      const std::string name = kind == NodeKind::Directory ? "new-directory" : "new-file";
      uint64_t made = 0;
      change("create", [&]() -> Result<uint64_t> {
        auto r = v().create(dir, name, kind, kNow);
        // change() drops the result, so the new record number is carried out of the lambda for the
        // lookup below.
        if (r) made = *r;
        return r;
      });
      EXPECT_EQ(record_of(std::string(path) + "/" + name), made);
    }
    // The new directory stays, so the final check still sees an entry that was added to each
    // index.
    change("remove", [&] { return v().remove(dir, "new-file", kNow); });
  }
  expect_sound();
}

TEST_F(ExtensionChanges, FilesWithListsGrowAndShrink) {
  struct Case {
    std::string path;
    uint64_t size;
  };
  // The cases run in order on one mount, so a file that appears twice shrinks from the size its
  // earlier case left. streams/many.txt grows to 70000, has bytes appended, and is then cut to 5.
  const std::vector<Case> cases = {
      {"streams/many.txt", 70000},
      {"streams/many.txt", 5},
      {xattr_file('x'), 300000},
      {xattr_file('x'), 0},
      {"frag/fragmented.bin", 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " to " + std::to_string(c.size));
    const uint64_t file = record_of(c.path);
    change("set size", [&] { return v().set_size(file, c.size, kNow); });
    const auto bytes = ntfs_test::op_bytes(c.size, 3000);
    // The write starts exactly at the new end, so it must extend the file again.
    change("append", [&] { return v().write_file(file, c.size, bytes, kNow); });
    auto got = ntfs_test::read_contents(v(), file);
    ASSERT_TRUE(got) << got.error().text();
    // This must stop the test on a mismatch, because the comparison below reads from offset c.size
    // on.
    ASSERT_EQ(got->size(), c.size + bytes.size());
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), got->begin() + ptrdiff_t(c.size)));
  }
  expect_sound();
}

TEST_F(ExtensionChanges, ExtendedAttributesOfFilesWithLists) {
  // grown/big: a full base record under a non-resident list.
  for (const auto& path :
       {xattr_file('x'), std::string("streams/many.txt"), std::string("streams/dir"), std::string("grown/big")}) {
    SCOPED_TRACE(path);
    const uint64_t file = record_of(path);
    // 40 bytes may stay in a file record, while 70000 are more than a record holds and must go to
    // clusters.
    const std::vector<uint8_t> small(40, 7), large(70000, 9);
    change("set small", [&] { return v().set_stream(file, "com.apple.test", small, kNow); });
    change("replace large", [&] { return v().set_stream(file, "com.apple.test", large, kNow); });
    // The record is read again, as the changes above may have moved the attribute.
    auto stream = v().open_stream(*v().read_record(file), attribute::kTypeData, "com.apple.test");
    ASSERT_TRUE(stream && *stream);
    EXPECT_EQ((*stream)->size(), large.size());
    change("remove", [&] { return v().remove_stream(file, "com.apple.test", kNow); });
  }
  // This attribute was on the volume from the start, so its removal does not depend on where the
  // engine itself would have placed it.
  change("remove one ntfs-3g kept outside",
         [&] { return v().remove_stream(record_of(xattr_file('y')), "com.apple.FinderInfo", kNow); });
  expect_sound();
}

// It does not use the fixture, whose SetUp already asks for a journal session. Here writes are
// enabled first and the journal is then made as a separate step.
TEST(ExtensionRecordsJournal, TheJournalFileIsMadeOnThisVolume) {
  auto image = ntfs_test::read_image(kVolume);
  if (image.empty()) NTFS_FIXTURE_MISSING("extension-records.img");
  auto m = ntfs_test::open_memory(image);
  ASSERT_TRUE(m) << m.error().text();
  Volume& v = *m->volume;
  ASSERT_TRUE(v.enable_writes());
  auto made = v.enable_journal(kNow);
  ASSERT_TRUE(made) << made.error().text();
  ASSERT_TRUE(v.commit());
  ASSERT_TRUE(v.mark_clean());
  auto checked = v.check();
  ASSERT_TRUE(checked) << checked.error().text();
  EXPECT_TRUE(checked->first.is_clean()) << ntfs_test::describe(checked->first);
}

}  // namespace
