#include <gtest/gtest.h>

#include "format/record.h"
#include "volume/read/index_roots.h"

using namespace ntfs_core;
using namespace ntfs_core::volume;

namespace {

record::FileRecord directory(uint64_t number) {
  return *record::FileRecord::create(1024, number, 1, true, {});
}

DirectoryIndex index_of(uint64_t record) {
  DirectoryIndex index;
  index.record = index.root_record = record;
  index.node = {1, 2, 3};
  return index;
}

}  // namespace

// An index is served only for the very image it was made of: any edit of the
// record (one byte, its used size) or another record of the same bytes misses.
TEST(IndexRoots, ServesOnlyTheSameImage) {
  IndexRoots roots;
  const auto dir = directory(30);
  roots.insert(dir, index_of(30));
  auto kept = roots.find(dir);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->node, (std::vector<uint8_t>{1, 2, 3}));

  auto edited = dir;
  edited.data[dir.used - 9] ^= 1;
  EXPECT_FALSE(roots.find(edited));
  auto shorter = dir;
  shorter.used -= 8;
  EXPECT_FALSE(roots.find(shorter));
  auto other = dir;
  other.number = 31;
  EXPECT_FALSE(roots.find(other));

  roots.clear();
  EXPECT_FALSE(roots.find(dir));
}

TEST(IndexRoots, OldestEntryMakesRoom) {
  IndexRoots roots;
  for (uint64_t n = 0; n <= kIndexRootLimit; ++n) roots.insert(directory(n), index_of(n));
  EXPECT_FALSE(roots.find(directory(0)));
  for (uint64_t n = 1; n <= kIndexRootLimit; ++n) {
    auto kept = roots.find(directory(n));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->record, n);
  }
}
