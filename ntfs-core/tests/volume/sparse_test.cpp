// Sparse files on a volume much smaller than they are (made by ntfs-3g):
// their holes take no place, so they are found, read, checked and removed
// like any file.
#include <gtest/gtest.h>

#include "cluster_owners.h"
#include "data_model.h"
#include "fixture.h"
#include "volume_patch.h"
#include "writable_volume.h"

namespace {

using namespace ntfs_core;
using namespace ntfs_core::volume;

constexpr const char* kVolume = "sparse";
constexpr uint64_t kNow = 133444555666777888ull;

TEST(Sparse, RunsLongerThanTheVolumeAreFoundReadCheckedAndRemoved) {
  auto m = ntfs_test::open_session<ntfs_test::MemoryDevice>(kVolume);
  REQUIRE_VOLUME(m);
  Volume& v = *m->volume;
  const auto manifest = ntfs_test::load_manifest(kVolume);
  for (const char* path : {"big-1g.bin", "forty.bin"}) {
    SCOPED_TRACE(path);
    const auto* row = manifest.find(path);
    ASSERT_NE(row, nullptr);
    ASSERT_GT(row->size, v.cluster_count() * v.cluster_size());
    auto root = v.read_record(kRootRecord);
    ASSERT_TRUE(root);
    auto found = v.find_entry(*root, path);
    ASSERT_TRUE(found) << found.error().text();
    ASSERT_TRUE(*found);
    auto record = v.read_record(row->mft);
    ASSERT_TRUE(record);
    auto st = v.stat(*record);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(st->size, row->size);
    if (row->size <= (64u << 20)) {
      auto bytes = ntfs_test::read_contents(v, row->mft);
      ASSERT_TRUE(bytes) << bytes.error().text();
      EXPECT_EQ(ntfs_test::fnv1a64(*bytes), row->fnv1a64);
    }
  }
  auto checked = v.check();
  ASSERT_TRUE(checked) << checked.error().text();
  EXPECT_TRUE(checked->first.is_clean()) << ntfs_test::describe(checked->first);

  const uint64_t free_before = *v.free_clusters();
  ASSERT_TRUE(v.remove(kRootRecord, "big-1g.bin", kNow));
  ASSERT_TRUE(v.remove(kRootRecord, "forty.bin", kNow));
  ASSERT_TRUE(v.commit());
  EXPECT_EQ(*v.free_clusters(), free_before + 4);  // 3 clusters of data and 1
  checked = v.check();
  ASSERT_TRUE(checked) << checked.error().text();
  EXPECT_TRUE(checked->first.is_clean()) << ntfs_test::describe(checked->first);
  auto wrong = ntfs_test::bitmap_mismatches(v);
  ASSERT_TRUE(wrong) << wrong.error().text();
  EXPECT_EQ(*wrong, std::vector<uint64_t>{});
}

}  // namespace
