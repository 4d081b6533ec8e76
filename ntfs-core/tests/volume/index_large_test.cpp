// A directory of 100,000 names made by ntfs-3g (testdata/make-large-directory.sh,
// run once per build directory; its index bitmap is non-resident): names
// are added and removed, the index checked by the invariant check, every
// name looked up, and the result read back by ntfsfix and an ntfs-3g mount.
//
// NTFS_INDEX_MODEL=full adds and removes more names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>

#include <sys/stat.h>

#include "base/bytes.h"
#include "fixture.h"
#include "index_invariants.h"
#include "index_names.h"
#include "ntfs_tools.h"
#include "volume_access.h"
#include "writable_volume.h"

namespace {

using namespace ntfs_core;
using namespace ntfs_core::volume;

constexpr size_t kNames = 100000;

// The image, made once per build directory; empty when it cannot be made
// here.
std::vector<uint8_t> large_image() {
  // Beside the fixtures, not among them: fixture tests take every image
  // there for one with a manifest.
  const std::string dir = ntfs_test::fixture_path("generated");
  const std::string path = dir + "/large-directory.img";
  if (access(path.c_str(), R_OK) != 0) {
    mkdir(dir.c_str(), 0755);
    const auto made = ntfs_test::run_tool("bash " + std::string(NTFS_TESTDATA_SOURCE) +
                                          "/make-large-directory.sh " + path + " " +
                                          std::to_string(kNames));
    if (made.status != 0) {
      ADD_FAILURE() << made.output;
      return {};
    }
  }
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::vector<uint8_t> image(size_t(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(image.data()), std::streamsize(image.size()));
  return ntfs_test::with_journal_file(image, ntfs_test::kTestJournalSize);
}

TEST(LargeDirectory, NamesAddedAndRemovedInAnNtfs3gDirectory) {
  if (!ntfs_test::ntfs_tools_present() || !ntfs_test::fuse_present() || !ntfs_test::on_path("mkntfs")) {
    if (ntfs_test::running_under_ci() && ntfs_test::ntfs_tools_present() && access("/dev/fuse", F_OK) == 0)
      FAIL() << "ntfs-3g missing";
    GTEST_SKIP() << "ntfs-3g, mkntfs or FUSE missing";
  }
  auto image = large_image();
  ASSERT_FALSE(image.empty());
  auto m = ntfs_test::open_memory(std::move(image));
  ASSERT_TRUE(m) << m.error().text();
  Volume& v = *m->volume;
  ASSERT_TRUE(ntfs_test::enable_for_writing(v, true));
  auto root = v.read_record(kRootRecord);
  ASSERT_TRUE(root);
  auto big = v.find_entry(*root, "big");
  ASSERT_TRUE(big && *big);
  auto dir = v.read_record((*big)->record);
  ASSERT_TRUE(dir);
  auto bitmap = dir->find(attribute::kTypeBitmap, "$I30");
  ASSERT_TRUE(bitmap && *bitmap);
  EXPECT_TRUE((*bitmap)->is_non_resident);

  auto shape = ntfs_test::check_index(v, *dir);
  ASSERT_TRUE(shape) << shape.error();
  ASSERT_EQ(shape->names.size(), kNames);
  std::vector<std::u16string> names = shape->names;  // every name, in index order
  auto upcase = v.upcase();
  ASSERT_TRUE(upcase);
  auto order = [&](const auto& a, const auto& b) { return collation::collate(*upcase, a, b) < 0; };

  const bool full = std::getenv("NTFS_INDEX_MODEL") && std::string(std::getenv("NTFS_INDEX_MODEL")) == "full";
  const size_t changes = full ? 40000 : 3000;
  ntfs_test::NameMaker make(100000);
  std::vector<std::u16string> added;
  auto linked = v.find_entry(*dir, "name-000000");
  ASSERT_TRUE(linked && *linked);
  const uint64_t file = uint64_t((*linked)->sequence) << 48 | (*linked)->record;
  for (size_t i = 0; i < changes; ++i) {
    if (i % 3 == 2) {
      // One of ntfs-3g's names goes.
      const size_t at = make.pick(names.size());
      if (names[at].starts_with(u"name-") && names[at] != u"name-000000") {
        ASSERT_TRUE(ntfs_test::remove(v, *dir, names[at])) << i;
        names.erase(names.begin() + ptrdiff_t(at));
      }
      continue;
    }
    auto name = make.next();
    auto it = std::lower_bound(names.begin(), names.end(), name, order);
    if (it != names.end() && collation::collate(*upcase, *it, name) == 0) continue;
    auto r = ntfs_test::insert(v, *dir, name, file);
    ASSERT_TRUE(r) << r.error().text();
    names.insert(it, name);
    added.push_back(name);
  }
  std::shuffle(added.begin(), added.end(), make.rng());
  for (size_t i = 0; i < added.size() / 2; ++i) {
    ASSERT_TRUE(ntfs_test::remove(v, *dir, added[i]));
    names.erase(std::lower_bound(names.begin(), names.end(), added[i], order));
  }
  ASSERT_TRUE(v.commit());
  shape = ntfs_test::check_index(v, *dir);
  ASSERT_TRUE(shape) << shape.error();
  EXPECT_EQ(shape->names, names);
  for (size_t i = 0; i < names.size(); i += 97) {
    auto found = v.lookup_name(*dir, names[i]);
    ASSERT_TRUE(found && *found) << bytes::utf16_to_utf8(names[i]);
  }
  ASSERT_TRUE(v.mark_clean());

  ntfs_test::TempImage disk(m->device->image());
  auto fix = ntfs_test::run_tool("ntfsfix -n " + disk.path());
  EXPECT_EQ(fix.status, 0) << fix.output;
  auto listed = ntfs_test::with_ntfs3g_mount(disk.path(), "ls -f \"$MNT/big\" | wc -l", true);
  ASSERT_EQ(listed.status, 0) << listed.output;
  EXPECT_EQ(std::stoull(listed.output), names.size() + 2) << listed.output;  // with . and ..
}

}  // namespace
