// The extension-records volume (testdata/README.md), read only: the layout it
// is made to hold (attributes that ntfs-3g moved to extension records), every
// item of its manifest read back through the engine, and a clean check.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "fixture.h"
#include "format/attribute_type.h"
#include "volume_patch.h"
#include "volume/core/volume.h"

namespace {

using namespace ntfs_core;
using volume::Volume;

// These tests compare what the engine reads with two independent descriptions: the manifest, which
// gives each item's record number, size, links and hash, and the placements() table, which says
// where attributes must lie. The fixture loads the manifest beside a mounted volume, and nothing
// is written. If a placement fails, the volume no longer has the layout that the tests of changes
// need. If only a manifest item fails, suspect the reading of that layout.
constexpr std::string_view kVolume = "extension-records";
// NTFS extended attributes, which the engine does not read.
constexpr uint32_t kTypeEaInformation = 0xD0;
constexpr uint32_t kTypeEa = 0xE0;

// This must build the same name as xattr_file() in extension_changes_test.cpp, since both open the
// same files.
std::string long_name(char c) { return "xattr/" + std::string(246, c) + ".txt"; }

class ExtensionRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ntfs_test::has_fixture(kVolume)) NTFS_FIXTURE_MISSING("extension-records.img");
    auto v = ntfs_test::open_fixture(kVolume);
    ASSERT_TRUE(v) << v.error().text();
    mounted_ = std::move(*v);
    manifest_ = ntfs_test::load_manifest(kVolume);
    ASSERT_FALSE(manifest_.rows.empty());
  }
  Volume& v() { return *mounted_.volume; }
  // The number comes from the manifest and not from a path lookup, so a fault in the engine's
  // directories cannot hide behind it.
  uint64_t record_of(std::string_view path) {
    const auto* row = manifest_.find(path);
    EXPECT_NE(row, nullptr) << path;
    return row ? row->mft : 0;
  }
  // On failure the test is marked failed and the view returned is empty, without an attribute
  // list. Callers assert that there is a list and so stop there.
  volume::FileView view_of(std::string_view path) {
    auto base = v().read_record(record_of(path));
    EXPECT_TRUE(base) << path << ": " << base.error().text();
    auto view = v().view(base ? std::move(*base) : record::FileRecord{});
    EXPECT_TRUE(view) << path << ": " << view.error().text();
    return view ? std::move(*view) : volume::FileView(record::FileRecord{}, std::nullopt, {});
  }

  ntfs_test::Mounted<ntfs_test::FileDevice> mounted_;
  ntfs_test::Manifest manifest_;
};

// For data attributes, Unnamed is the file's main contents and Named its further streams.
enum class Naming { Any, Named, Unnamed };
// Extension counts list entries, and ExtensionRecords counts the different records they lie in.
enum class Where { Base, Extension, ExtensionRecords };

// At least `least` attribute-list entries of `type` lie in `where` (for
// ExtensionRecords: in that many distinct extension records).
struct Placement {
  std::string path;
  uint32_t type;
  Naming naming;
  Where where;
  size_t least;
};

// Where ntfs-3g put the attributes when it made the volume. Tests of changes
// on this volume rely on these; make-volumes.sh checks the same rules.
std::vector<Placement> placements() {
  using namespace attribute;
  const std::string x = long_name('x');
  return {
      {"grown/big", kTypeIndexRoot, Naming::Any, Where::Extension, 1},
      {"grown/big", kTypeIndexAllocation, Naming::Any, Where::Base, 1},
      {"grown/big", kTypeIndexAllocation, Naming::Any, Where::Extension, 1},
      {"grown/big", kTypeBitmap, Naming::Any, Where::Extension, 1},
      {"streams/many.txt", kTypeFileName, Naming::Any, Where::Extension, 1},
      {"streams/many.txt", kTypeData, Naming::Named, Where::Extension, 290},
      {"streams/many.txt", kTypeData, Naming::Named, Where::ExtensionRecords, 250},
      {"streams/dir", kTypeFileName, Naming::Any, Where::Extension, 1},
      {"streams/dir", kTypeIndexRoot, Naming::Any, Where::Extension, 1},
      {"streams/dir", kTypeData, Naming::Named, Where::Extension, 30},
      {"links/one/original", kTypeFileName, Naming::Any, Where::Extension, 290},
      {"links/one/original", kTypeFileName, Naming::Any, Where::ExtensionRecords, 40},
      {x, kTypeFileName, Naming::Any, Where::Extension, 1},
      {x, kTypeData, Naming::Named, Where::Extension, 4},
      {x, kTypeEa, Naming::Any, Where::Extension, 1},
      {x, kTypeEaInformation, Naming::Any, Where::Base, 1},
      {"frag/fragmented.bin", kTypeFileName, Naming::Any, Where::Extension, 1},
      {"frag/fragmented.bin", kTypeData, Naming::Unnamed, Where::Base, 1},
      {"frag/fragmented.bin", kTypeData, Naming::Unnamed, Where::ExtensionRecords, 4},
  };
}

TEST_F(ExtensionRecords, AttributesLieWhereTheVolumeIsMadeToHoldThem) {
  for (const auto& p : placements()) {
    SCOPED_TRACE(p.path + " type " + std::to_string(p.type));
    auto view = view_of(p.path);
    ASSERT_TRUE(view.list().has_value()) << "no attribute list";
    size_t count = 0;
    std::set<uint64_t> records;
    for (const auto& e : *view.list()) {
      if (e.type_code != p.type) continue;
      // An entry is skipped when its name does not suit. For Named, an empty name gives true !=
      // false and is passed over, and a real name gives false != false and is counted.
      if (p.naming != Naming::Any && e.name.empty() != (p.naming == Naming::Unnamed)) continue;
      // The list also has entries for attributes still in the base record, which carry the file's
      // own record number.
      const bool base = e.record() == view.number();
      // An attribute split over several records has an entry for each piece, so the unnamed data
      // of frag/fragmented.bin counts more than once.
      if (p.where == Where::Base ? base : !base) ++count, records.insert(e.record());
    }
    // For streams/many.txt both forms apply: at least 290 named streams outside the base record,
    // in at least 250 different records.
    EXPECT_GE(p.where == Where::ExtensionRecords ? records.size() : count, p.least);
  }
  // Every list entry of these files resolves to its attribute: each
  // extension record is in use, names its base record and holds it.
  std::set<std::string> files;
  // The set visits each file once, though grown/big alone has four rows in the table.
  for (const auto& p : placements()) files.insert(p.path);
  for (const auto& path : files) {
    auto view = view_of(path);
    ASSERT_TRUE(view.list().has_value()) << path;
    for (const auto& e : *view.list()) {
      auto a = view.resolve(e);
      EXPECT_TRUE(a) << path << " entry in record " << e.record() << ": " << a.error().text();
    }
  }
}

// Reads the stream in one call and hashes the buffer. A short read fails by its count, so it shows
// up as more than a wrong hash.
std::string whole_hash(Volume& v, const volume::Stream& s) {
  std::vector<uint8_t> out(s.size());
  auto n = v.read_stream(s, 0, out);
  EXPECT_TRUE(n) << n.error().text();
  if (n) {
    EXPECT_EQ(*n, out.size());
  }
  return ntfs_test::fnv1a64(out);
}

// An item at the top level has no slash and gets ".", the path under which the manifest lists the
// root.
std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

TEST_F(ExtensionRecords, EveryManifestItemReadsBack) {
  // A first pass gathers the expected names of each directory and file, so the second can compare
  // whole sets whatever the order of the rows.
  std::map<std::string, std::set<std::string>> streams_of, children_of;
  for (const auto& row : manifest_.rows) {
    if (row.kind == "stream") {
      // A stream's row has the path of its file, a colon and the stream's name.
      const auto colon = row.path.rfind(':');
      streams_of[row.path.substr(0, colon)].insert(row.path.substr(colon + 1));
    } else if (row.path != ".") {
      // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is taken as
      // the name.
      children_of[parent_of(row.path)].insert(row.path.substr(row.path.rfind('/') + 1));
    }
  }
  size_t files = 0, streams = 0, directories = 0;
  for (const auto& row : manifest_.rows) {
    SCOPED_TRACE(row.path);
    auto record = ntfs_test::resolve_path(v(), row.path);
    ASSERT_TRUE(record) << record.error().text();
    // For a stream this is the record of the file that holds it.
    ASSERT_EQ(record->number, row.mft);
    if (row.kind == "dir") {
      auto list = v().list_directory(*record);
      ASSERT_TRUE(list) << list.error().text();
      std::set<std::string> listed;
      // Record numbers below 24 belong to the volume's own files. The root lists them, but the
      // manifest has no rows for them.
      for (const auto& e : *list)
        if (e.record >= 24) listed.insert(bytes::utf16_to_utf8(e.file_name.name));
      // A directory without children gets an empty set from the map, so it must list nothing.
      EXPECT_EQ(listed, children_of[row.path]);
      ++directories;
      continue;
    }
    if (row.kind == "stream") {
      auto stream = v().open_stream(*record, attribute::kTypeData, row.path.substr(row.path.rfind(':') + 1));
      ASSERT_TRUE(stream) << stream.error().text();
      // The call can succeed and still find no such stream, so both levels are checked before the
      // value is used.
      ASSERT_TRUE(stream->has_value());
      EXPECT_EQ((*stream)->size(), row.size);
      EXPECT_EQ(whole_hash(v(), **stream), row.fnv1a64);
      ++streams;
      continue;
    }
    ASSERT_EQ(row.kind, "file");
    auto st = v().stat(*record);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(st->size, row.size);
    EXPECT_EQ(st->link_count, row.links);
    auto listed = v().list_streams(*record);
    ASSERT_TRUE(listed) << listed.error().text();
    // Only named streams are expected here; the unnamed data is opened and hashed below.
    EXPECT_EQ(std::set<std::string>(listed->begin(), listed->end()), streams_of[row.path]);
    auto data = v().open_data(*record);
    ASSERT_TRUE(data) << data.error().text();
    if (data->has_value()) {
      EXPECT_EQ(whole_hash(v(), **data), row.fnv1a64);
    } else {
      // A file may lack a data attribute altogether, but only if the manifest gives it size 0.
      EXPECT_EQ(row.size, 0u);
    }
    ++files;
  }
  // what the volume is made of (README.md)
  EXPECT_GE(files, 2400u + 301u);
  // The lower bounds keep a truncated manifest from passing just because it leaves little to
  // compare.
  EXPECT_GE(streams, 300u + 40u + 4u);
  EXPECT_GE(directories, 10u);
}

// The names of these files lie outside the base record, so first_file_name() must find them
// through the attribute list. links/one/original is left out: with hundreds of names, the first
// need not be the one in its path.
TEST_F(ExtensionRecords, FileNamesInExtensionRecordsNameTheirParents) {
  for (const char* path : {"streams/many.txt", "streams/dir", "frag/fragmented.bin"}) {
    SCOPED_TRACE(path);
    auto base = v().read_record(record_of(path));
    ASSERT_TRUE(base) << base.error().text();
    auto name = v().first_file_name(*base);
    ASSERT_TRUE(name) << name.error().text();
    const std::string p = path;
    EXPECT_EQ(bytes::utf16_to_utf8(name->name), p.substr(p.rfind('/') + 1));
    // The parent's number is stored in the name attribute itself, so this checks it against the
    // manifest without a directory lookup.
    EXPECT_EQ(name->parent, record_of(parent_of(p)));
  }
}

TEST_F(ExtensionRecords, CheckIsClean) {
  auto result = v().check();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(result->first.is_clean()) << ntfs_test::describe(result->first);
  // Shows that the check really walked the directories and did not come out clean for want of
  // anything to look at.
  EXPECT_GE(result->first.directories, 10u);
}

}  // namespace
