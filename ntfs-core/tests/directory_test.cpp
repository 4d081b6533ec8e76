// Directories: listing, lookup, stat and link targets on the fixture volumes
// against their manifests, and hand-built indexes and records for the
// failure texts, case-only name differences, attribute lists and damaged
// B-trees.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "attribute_list.h"
#include "bytes.h"
#include "fixture.h"
#include "index_block.h"
#include "index_entry.h"
#include "index_root.h"
#include "memory_device.h"
#include "mount.h"
#include "standard_information.h"
#include "update_sequence.h"
#include "volume.h"
#include "volume_access.h"

namespace {

using namespace ntfs_core;
using ntfs_test::is_error;
using volume::Volume;

template <class T>
::testing::AssertionResult is_corrupt(const Result<T>& r, const char* message) {
  return is_error(r, ErrorKind::Corrupt, message);
}

// ---- Fixture volumes ----

std::string parent_path(const std::string& path) {
  // The result matches the manifest's own path spelling: "a/b" gives "a", and a name with no slash
  // gives ".", the path of the root's row, so the parent of a top-level name can be looked up like
  // the rest.
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}
std::string leaf_name(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Volumes without manifest rows are dropped here, because the tests have nothing to compare them
// with. The list may therefore be empty, which the suite has to tolerate.
std::vector<std::string> with_manifest() {
  std::vector<std::string> out;
  for (const auto& name : ntfs_test::fixture_names())
    if (!ntfs_test::load_manifest(name).rows.empty()) out.push_back(name);
  return out;
}

// Mounts one fixture volume per parameter and holds it beside its manifest. items_ points into
// manifest_.rows, so manifest_ must not be reassigned or resized once SetUp has filled items_.
class FixtureDirectories : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    auto v = ntfs_test::open_fixture(GetParam());
    ASSERT_TRUE(v) << v.error().text();
    mounted_ = std::move(*v);
    manifest_ = ntfs_test::load_manifest(GetParam());
    // Stream rows are left out because the tests treat an item as a name inside a directory. The
    // manifest must already sit in its member, or the pointers would outlive the rows.
    for (const auto& row : manifest_.rows)
      if (row.kind != "stream") items_.push_back(&row);
  }
  Volume& v() { return *mounted_.volume; }
  // A record that cannot be read fails the test here, with its number, and an empty record is
  // returned so that the caller can go on without a fatal assertion of its own.
  record::FileRecord record(uint64_t number) {
    auto r = v().read_record(number);
    EXPECT_TRUE(r) << number << ": " << r.error().text();
    return r ? std::move(*r) : record::FileRecord{};
  }

  ntfs_test::Mounted<ntfs_test::FileDevice> mounted_;
  ntfs_test::Manifest manifest_;
  std::vector<const ntfs_test::ManifestRow*> items_;
};

TEST_P(FixtureDirectories, EveryDirectoryListsItsNamesInCollationOrder) {
  auto upcase = v().upcase();
  ASSERT_TRUE(upcase) << upcase.error().text();
  size_t directories = 0;
  for (const auto* dir : items_) {
    if (dir->kind != "dir") continue;
    ++directories;
    // Pairs of leaf name and record number. A multiset keeps duplicates, so a name listed twice
    // makes the comparison fail instead of being merged away.
    std::multiset<std::pair<std::string, uint64_t>> expected;
    for (const auto* row : items_)
      if (row->path != "." && parent_path(row->path) == dir->path)
        expected.emplace(leaf_name(row->path), row->mft);

    auto list = v().list_directory(record(dir->mft));
    ASSERT_TRUE(list) << dir->path << ": " << list.error().text();
    std::multiset<std::pair<std::string, uint64_t>> listed;
    for (size_t i = 0; i < list->size(); ++i) {
      const auto& e = (*list)[i];
      // A listing leaves out names in the DOS namespace. The manifest keeps them apart in dosname,
      // and the lookup test covers them.
      EXPECT_NE(e.file_name.name_space, filename::kNamespaceDos) << dir->path;
      // Metafiles are not in the manifest.
      if (e.record >= 24) listed.emplace(bytes::utf16_to_utf8(e.file_name.name), e.record);
      // The order is checked on the full list, metafiles included, and not on the filtered set.
      // Equality is allowed since two names that differ only in case collate as equal.
      if (i > 0) {
        EXPECT_TRUE(collation::collate(*upcase, (*list)[i - 1].file_name.name, e.file_name.name) <= 0)
            << dir->path << " at " << i;
      }
    }
    EXPECT_EQ(listed, expected) << dir->path;
  }
  // Guards against a pass in which no directory row was found and nothing was compared.
  EXPECT_GT(directories, 0u);
}

TEST_P(FixtureDirectories, EveryPathLooksUpComponentByComponent) {
  for (const auto* row : items_) {
    if (row->path == ".") continue;
    // The record of the directory to search next. It starts at the root, and each component found
    // replaces it, so after the last component it is the record of the path itself.
    uint64_t at = volume::kRootRecord;
    std::string path = row->path;
    // For "a/bc", start 0 finds the slash at 1 and looks up "a". Start 2 finds no slash, so min()
    // clamps the end to 4 and "bc" is looked up. Start then becomes 5, past the size, and the loop
    // ends.
    for (size_t start = 0; start <= path.size();) {
      size_t slash = std::min(path.find('/', start), path.size());
      auto found = v().find_entry(record(at), path.substr(start, slash - start));
      ASSERT_TRUE(found) << row->path << ": " << found.error().text();
      ASSERT_TRUE(found->has_value()) << row->path << ": not found";
      at = (*found)->record;
      start = slash + 1;
    }
    EXPECT_EQ(at, row->mft) << row->path;

    // A DOS name is found by lookup although listings omit it, and the entry returned must be the
    // DOS one, not the long name of the same record.
    if (row->dosname != "-") {
      auto by_dos_name = v().find_entry(record(manifest_.find(parent_path(row->path))->mft),
                                        row->dosname);
      ASSERT_TRUE(by_dos_name && by_dos_name->has_value()) << row->dosname;
      EXPECT_EQ((*by_dos_name)->record, row->mft) << row->dosname;
      EXPECT_EQ((*by_dos_name)->file_name.name_space, filename::kNamespaceDos);
    }
  }
}

TEST_P(FixtureDirectories, StatGivesSizeLinksKindAndParent) {
  // Every directory that holds a name of each record.
  std::map<uint64_t, std::set<uint64_t>> parents;
  // A hard-linked file has several rows with one record number, possibly in different directories.
  // stat reports a single parent, so any directory in this set is a right answer.
  for (const auto* row : items_)
    if (row->path != ".") parents[row->mft].insert(manifest_.find(parent_path(row->path))->mft);

  for (const auto* row : items_) {
    auto s = v().stat(record(row->mft));
    ASSERT_TRUE(s) << row->path << ": " << s.error().text();
    EXPECT_EQ(s->record, row->mft) << row->path;
    EXPECT_EQ(s->size, row->size) << row->path;
    EXPECT_EQ(s->link_count, row->links) << row->path;
    // The expectation comes from bit 0x10 of the hexadecimal attribute field and not from the
    // row's kind, because a link can carry the directory bit as well.
    EXPECT_EQ(s->is_directory, (std::stoul(row->attrs, nullptr, 16) & 0x10) != 0) << row->path;
    const bool link = row->kind == "symlink" || row->kind == "junction";
    // stat reports junctions under the symlink tag too, so both kinds must match it and the other
    // kinds must not.
    EXPECT_EQ(s->reparse_tag == reparse::kTagSymlink, link) << row->path;
    if (row->kind == "dir" || row->kind == "symlink" || row->kind == "junction") {
      EXPECT_EQ(s->allocated_size, 0u) << row->path;
    }
    if (row->path == ".")
      EXPECT_EQ(s->parent, volume::kRootRecord);
    else
      EXPECT_TRUE(parents[row->mft].contains(s->parent)) << row->path << ": " << s->parent;
  }
}

TEST_P(FixtureDirectories, LinksGiveTheirPosixTargets) {
  for (const auto* row : items_) {
    auto target = v().link_target(record(row->mft));
    // Three outcomes are told apart: an item that is no link gives NotFound, a link whose manifest
    // target is "-" gives Unsupported with the link form message, and the rest give the exact
    // target text.
    if (row->kind != "symlink" && row->kind != "junction") {
      EXPECT_TRUE(is_error(target, ErrorKind::NotFound)) << row->path;
    } else if (row->target == "-") {
      EXPECT_TRUE(is_error(target, ErrorKind::Unsupported, volume::kLinkTargetForm)) << row->path;
    } else {
      ASSERT_TRUE(target) << row->path << ": " << target.error().text();
      EXPECT_EQ(*target, row->target) << row->path;
    }
  }
}

// GoogleTest accepts only letters, digits and underscores in parameter names, so a volume such as
// "mft-attrlist" becomes "mft_attrlist".
INSTANTIATE_TEST_SUITE_P(Images, FixtureDirectories, ::testing::ValuesIn(with_manifest()),
                         [](const auto& info) {
                           std::string n = info.param;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });
// With no fixture built the value list is empty, which GoogleTest would otherwise report as a
// failure.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(FixtureDirectories);

// The populated volume's special cases, by path.
class Populated : public ::testing::Test {
 protected:
  // A skip or a fatal failure in SetUp keeps the test body from running, so the bodies can use the
  // mounted volume without checking it.
  void SetUp() override {
    if (!ntfs_test::has_fixture("populated")) GTEST_SKIP() << "populated.img not built";
    auto v = ntfs_test::open_fixture("populated");
    ASSERT_TRUE(v) << v.error().text();
    mounted_ = std::move(*v);
    manifest_ = ntfs_test::load_manifest("populated");
  }
  Volume& v() { return *mounted_.volume; }
  // A path missing from the manifest fails the test at this point. The 0 returned merely lets the
  // body continue.
  uint64_t mft(const std::string& path) {
    const auto* row = manifest_.find(path);
    EXPECT_NE(row, nullptr) << path;
    return row ? row->mft : 0;
  }
  record::FileRecord record(uint64_t number) { return *v().read_record(number); }

  ntfs_test::Mounted<ntfs_test::FileDevice> mounted_;
  ntfs_test::Manifest manifest_;
};

TEST_F(Populated, ExactCaseWinsAmongNamesEqualUnderUpcase) {
  const auto dir = record(mft("case"));
  auto abc = v().find_entry(dir, "abc");
  auto ABC = v().find_entry(dir, "ABC");
  auto Abc = v().find_entry(dir, "Abc");
  ASSERT_TRUE(abc && *abc && ABC && *ABC && Abc && *Abc);
  EXPECT_EQ((*abc)->record, mft("case/abc"));
  EXPECT_EQ((*ABC)->record, mft("case/ABC"));
  // No exact match: the first equal name in index order, as stored.
  auto list = v().list_directory(dir);
  ASSERT_TRUE(list);
  // Names of three units are the case variants of "abc"; the length test passes over "Mixed.Txt",
  // which is in the same directory.
  auto first = std::find_if(list->begin(), list->end(),
                            [](const auto& e) { return e.file_name.name.size() == 3; });
  ASSERT_NE(first, list->end());
  EXPECT_EQ((*Abc)->record, first->record);
  EXPECT_EQ((*Abc)->file_name.name, first->file_name.name);

  // With a single candidate, a different case still matches, and the entry keeps its stored
  // spelling rather than the one asked for.
  auto mixed = v().find_entry(dir, "MIXED.TXT");
  ASSERT_TRUE(mixed && *mixed);
  EXPECT_EQ((*mixed)->file_name.name, u"Mixed.Txt");
}

TEST_F(Populated, FileNamesInExtensionRecordsCount) {
  // 150 names, most of them in extension records of a non-resident list.
  auto many = v().stat(record(mft("hardlinks/a/original")));
  ASSERT_TRUE(many) << many.error().text();
  EXPECT_EQ(many->link_count, 150);
  EXPECT_TRUE(many->parent == mft("hardlinks/a") || many->parent == mft("hardlinks/b"));

  auto frag = v().stat(record(mft("frag/fragmented.bin")));
  ASSERT_TRUE(frag) << frag.error().text();
  EXPECT_EQ(frag->parent, mft("frag"));
  EXPECT_EQ(frag->link_count, 1);
  EXPECT_EQ(frag->size, 1600000u);
}

TEST_F(Populated, BigDirectoryRepeatsLookupsFromTheBlockCache) {
  const auto dir = record(mft("bigdir"));
  auto list = v().list_directory(dir);
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 2000u);
  // The listing has just walked the tree, so its blocks are already cached and the lookups below
  // should need no others.
  const size_t cached = v().index_blocks.size();
  EXPECT_EQ(cached, 96u);  // every block of the three-level tree
  // Steps of 97 through 2000 entries give 21 lookups, at indexes 0 to 1940, spread over the tree
  // without trying each name.
  for (size_t i = 0; i < list->size(); i += 97) {
    auto found = v().lookup_name(dir, (*list)[i].file_name.name);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->record, (*list)[i].record);
    EXPECT_TRUE((*found)->in_block);
  }
  // A lookup that cached a further block, or dropped one for good, would change this count.
  EXPECT_EQ(v().index_blocks.size(), cached);
}

TEST_F(Populated, LinkStatReportsTargetLength) {
  auto unc = v().stat(record(mft("links/abs-unc")));
  ASSERT_TRUE(unc) << unc.error().text();
  EXPECT_EQ(unc->reparse_tag, reparse::kTagSymlink);
  EXPECT_EQ(unc->size, 0u);  // no POSIX form: not an error
  // This link keeps a tag of its own; stat does not report it as kTagSymlink the way it does a
  // junction.
  auto wsl = v().stat(record(mft("links/wsl")));
  ASSERT_TRUE(wsl) << wsl.error().text();
  EXPECT_EQ(wsl->reparse_tag, 0xA000001Du);
}

}  // namespace
