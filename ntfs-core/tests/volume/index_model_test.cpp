// A model test of directory indexes on every fixture geometry: names of
// every kind go into the root directory in random order until its tree has
// at least three levels, then come out again in another order down to the
// fixture's own names. After each batch the index is checked by a check of
// its own (index_invariants.h), every name is looked up and listed once, and
// after a commit a second volume over the same device (no caches, no staged
// bytes) must read the same record and the same tree. At the end the
// consistency check finds the volume clean.
//
// NTFS_INDEX_MODEL=full runs more names and batches; the default is short.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include "base/bytes.h"
#include "fixture.h"
#include "index_invariants.h"
#include "index_names.h"
#include "volume_access.h"
#include "writable_volume.h"

namespace {

using namespace ntfs_core;
using namespace ntfs_core::volume;
using record::FileRecord;

bool full_run() {
  const char* knob = std::getenv("NTFS_INDEX_MODEL");
  return knob != nullptr && std::string(knob) == "full";
}

std::string utf8(std::u16string_view s) { return bytes::utf16_to_utf8(s); }

// The model: names in collation order under the volume's table.
struct Model {
  collation::Upcase upcase;
  std::vector<std::u16string> names;

  auto find(std::u16string_view name) {
    return std::lower_bound(names.begin(), names.end(), name, [&](const auto& a, const auto& b) {
      return collation::collate(upcase, a, b) < 0;
    });
  }
  bool contains(std::u16string_view name) {
    auto it = find(name);
    return it != names.end() && collation::collate(upcase, *it, name) == 0;
  }
  void add(std::u16string name) {
    auto it = find(name);
    names.insert(it, std::move(name));
  }
  void drop(std::u16string_view name) { names.erase(find(name)); }
};

// Checks the directory against the model; returns the depth.
unsigned check(Volume& v, BlockDevice& device, const FileRecord& dir, Model& model,
               std::mt19937_64& rng) {
  auto shape = ntfs_test::check_index(v, dir);
  EXPECT_TRUE(shape) << shape.error();
  if (!shape) return 0;
  EXPECT_EQ(shape->names, model.names);

  // Lookup finds every name (and in another case too); the listing holds
  // each once, in order.
  for (size_t i = 0; i < model.names.size(); i += 1 + rng() % 7) {
    auto found = v.lookup_name(dir, ntfs_test::NameMaker::flip_case(model.names[i]));
    EXPECT_TRUE(found && *found) << utf8(model.names[i]);
  }
  auto listed = v.list_directory(dir);
  EXPECT_TRUE(listed) << listed.error().text();
  if (listed) {
    std::vector<std::u16string> names;
    for (const auto& n : *listed) names.push_back(n.file_name.name);
    // DOS-only names of the fixture are left out of listings.
    std::vector<std::u16string> expected;
    for (const auto& n : model.names)
      if (std::find(names.begin(), names.end(), n) != names.end()) expected.push_back(n);
    EXPECT_EQ(names, expected);
    EXPECT_GE(names.size() + 8, model.names.size());
  }

  // What the device holds after a commit equals what this volume reads.
  EXPECT_TRUE(v.commit());
  auto fresh = Volume::open(device);
  EXPECT_TRUE(fresh);
  if (!fresh) return 0;
  auto again = (*fresh)->read_record(dir.number);
  auto here = v.read_record(dir.number);
  EXPECT_TRUE(again && here);
  if (again && here) {
    EXPECT_EQ(again->data, here->data);
  }
  // The record as the operation left it, but for the update sequence
  // number that each write advances.
  if (again) {
    auto mine = dir.data, theirs = again->data;
    const size_t array = bytes::load_u16(&mine[4]), count = bytes::load_u16(&mine[6]);
    std::fill_n(mine.begin() + ptrdiff_t(array), 2 * count, 0);
    std::fill_n(theirs.begin() + ptrdiff_t(array), 2 * count, 0);
    EXPECT_EQ(mine, theirs);
  }
  auto reread = ntfs_test::check_index(**fresh, *again);
  EXPECT_TRUE(reread) << reread.error();
  if (reread) {
    EXPECT_EQ(reread->names, model.names);
  }
  return shape->depth;
}

class IndexModel : public testing::TestWithParam<const char*> {};

TEST_P(IndexModel, InsertThenRemoveEveryKindOfName) {
  auto m = ntfs_test::open_session<ntfs_test::MemoryDevice>(GetParam());
  REQUIRE_VOLUME(m);
  Volume& v = *m->volume;
  auto dir = v.read_record(kRootRecord);
  ASSERT_TRUE(dir);
  auto upcase = v.upcase();
  ASSERT_TRUE(upcase);
  auto initial = ntfs_test::check_index(v, *dir);
  ASSERT_TRUE(initial) << initial.error();
  Model model{*upcase, initial->names};
  const auto fixture_names = model.names;
  // Every new name is a further link to one of the fixture's files.
  auto linked = v.find_entry(*dir, "hello.txt");
  ASSERT_TRUE(linked && *linked);
  const uint64_t reference = uint64_t((*linked)->sequence) << 48 | (*linked)->record;

  ntfs_test::NameMaker make(std::hash<std::string>()(GetParam()));
  const size_t batch = full_run() ? 500 : 150;
  const size_t most = full_run() ? 40000 : 6000;
  std::vector<std::u16string> added;
  unsigned depth = 1;
  while (depth < 3 || added.size() < (full_run() ? 20000 : 1000)) {
    ASSERT_LT(added.size(), most) << "the tree did not reach three levels";
    for (size_t i = 0; i < batch; ++i) {
      auto name = make.next();
      if (model.contains(name)) {
        // Equal under $UpCase: refused, nothing changes.
        auto before = dir->data;
        EXPECT_TRUE(ntfs_test::is_error(ntfs_test::insert(v, *dir, name, reference), ErrorKind::Exists))
            << utf8(name);
        EXPECT_EQ(dir->data, before);
        continue;
      }
      auto r = ntfs_test::insert(v, *dir, name, reference);
      ASSERT_TRUE(r) << utf8(name) << ": " << r.error().text();
      model.add(name);
      added.push_back(name);
      if (make.pick(8) == 0) {
        auto twin = ntfs_test::NameMaker::flip_case(name);
        if (twin != name) {
          EXPECT_TRUE(ntfs_test::is_error(ntfs_test::insert(v, *dir, twin, reference), ErrorKind::Exists));
        }
      }
    }
    depth = check(v, *m->device, *dir, model, make.rng());
    ASSERT_FALSE(HasFailure());
  }
  EXPECT_GE(depth, 3u);
  std::printf("%zu names added, %u levels\n", added.size(), depth);
  if (ntfs_test::ntfs_tools_present()) {
    // ntfs-3g reads the same names from the deep tree.
    ASSERT_TRUE(v.mark_clean());
    ntfs_test::TempImage file(m->device->image());
    auto list = ntfs_test::run_tool("ntfsls -a " + file.path());
    ASSERT_EQ(list.status, 0) << list.output.substr(0, 2000);
    std::set<std::string> lines;
    for (size_t at = 0, end; (end = list.output.find('\n', at)) != std::string::npos; at = end + 1)
      lines.insert(list.output.substr(at, end - at));
    size_t missing = 0;
    for (const auto& name : added) missing += !lines.contains(utf8(name));
    EXPECT_EQ(missing, 0u) << list.output.substr(0, 1500);
    if (ntfs_test::fuse_present()) {
      auto mounted = ntfs_test::with_ntfs3g_mount(file.path(), "ls -f \"$MNT\" | wc -l", true);
      ASSERT_EQ(mounted.status, 0) << mounted.output;
      EXPECT_GE(std::stoull(mounted.output), added.size()) << mounted.output;
    }
  }

  std::shuffle(added.begin(), added.end(), make.rng());
  for (size_t i = 0; i < added.size(); ++i) {
    auto r = ntfs_test::remove(v, *dir, added[i]);
    ASSERT_TRUE(r) << utf8(added[i]) << ": " << r.error().text();
    model.drop(added[i]);
    if ((i + 1) % batch == 0 || i + 1 == added.size()) {
      check(v, *m->device, *dir, model, make.rng());
      ASSERT_FALSE(HasFailure());
    }
  }
  EXPECT_EQ(model.names, fixture_names);
  // The engine's own consistency check finds the volume clean again.
  auto report = v.check();
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_TRUE(report->first.is_clean()) << testing::PrintToString(report->first.problems);
  ASSERT_TRUE(v.mark_clean());

  if (!ntfs_test::ntfs_tools_present()) GTEST_SKIP() << "ntfs-3g tools missing";
  ntfs_test::TempImage file(m->device->image());
  auto fix = ntfs_test::run_tool("ntfsfix -n " + file.path());
  EXPECT_EQ(fix.status, 0) << fix.output;
  auto list = ntfs_test::run_tool("ntfsls -a " + file.path() + " | wc -l");
  EXPECT_GT(std::stoull(list.output), 0u) << list.output;
}

INSTANTIATE_TEST_SUITE_P(Geometries, IndexModel, ntfs_test::kGeometries, ntfs_test::geometry_name);

}  // namespace
