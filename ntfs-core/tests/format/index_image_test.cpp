// Index nodes of real volumes made by mkntfs and ntfs-3g: every directory's
// $INDEX_ROOT and $INDEX_ALLOCATION blocks parse, and the keys of every
// directory come in collation order under the volume's own $UpCase.
#include <gtest/gtest.h>

#include <set>

#include "base/bytes.h"
#include "format/collation.h"
#include "format/filename.h"
#include "fixture.h"
#include "image.h"
#include "format/index_block.h"
#include "format/index_node.h"
#include "format/index_root.h"

using namespace ntfs_core;

namespace {

constexpr uint32_t kTypeData = 0x80;
constexpr uint32_t kTypeIndexRoot = 0x90;
constexpr uint32_t kTypeIndexAllocation = 0xA0;
constexpr uint64_t kUpcaseRecord = 10;
// Bounds the recursion, so that blocks whose child links form a loop end in an error instead of
// exhausting the stack. The root is level 1; level 17 is refused.
constexpr size_t kMaxDepth = 16;

// One directory's index, walked in key order.
struct Walk {
  // Held by reference, so a Walk must not outlive the reader it was made with.
  const ntfs_test::MftReader& reader;
  std::vector<uint8_t> allocation;  // the $INDEX_ALLOCATION value, if any
  uint32_t block_size = 0;
  uint64_t unit = 0;                // bytes per VCN
  std::vector<std::u16string> names;
  // Runs parallel to names: entry i of both comes from the same key.
  std::vector<uint8_t> namespaces;
  size_t blocks = 0;
  size_t depth = 0;

  // Visits a node in order: the subtree below an entry holds smaller keys, so it is walked before
  // the entry's own name is added. Together with block() this recurses down the tree and leaves
  // names in index order.
  Status node(std::span<const uint8_t> bytes, size_t level) {
    depth = std::max(depth, level);
    if (level > kMaxDepth) return corrupt("index too deep");
    auto it = NTFS_TRY(index::entries(bytes));
    while (auto next = it.next()) {
      auto e = NTFS_TRY(std::move(*next));
      if (e.child) NTFS_TRY_STATUS(block(*e.child, level + 1));
      // The last entry carries no name but may still have a child, holding the keys above all
      // others in the node. The test must therefore come after the descent and before the key is
      // parsed.
      if (e.last) break;
      auto name = NTFS_TRY(filename::FileName::parse(e.key));
      names.push_back(name.name);
      namespaces.push_back(name.name_space);
    }
    return {};
  }

  Status block(uint64_t vcn, size_t level) {
    // The VCN comes from the image, so the product is checked for overflow before the range is
    // compared with the allocation.
    auto offset = bytes::checked_mul(vcn, unit);
    if (!offset || !bytes::fits(allocation.size(), *offset, block_size))
      return corrupt("block outside the allocation");
    // The block is parsed in a copy that leaves the allocation unchanged and lives until the whole
    // subtree below has been walked.
    std::vector<uint8_t> copy(allocation.begin() + ptrdiff_t(*offset),
                              allocation.begin() + ptrdiff_t(*offset + block_size));
    auto node_bytes = NTFS_TRY(index::parse_block(copy, vcn));
    ++blocks;
    return node(node_bytes, level);
  }
};

class VolumeIndexes : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    image_ = ntfs_test::load_image(GetParam());
    if (!image_) NTFS_FIXTURE_MISSING(ntfs_test::image_path(GetParam()));
    auto reader = ntfs_test::MftReader::open(*image_);
    ASSERT_TRUE(reader.has_value()) << reader.error().text();
    reader_.emplace(std::move(*reader));

    auto upcase_record = reader_->record(kUpcaseRecord);
    ASSERT_TRUE(upcase_record.has_value()) << upcase_record.error().text();
    auto data = upcase_record->find(kTypeData, "");
    // The outer result says that the search worked, the inner one that the attribute exists.
    ASSERT_TRUE(data.has_value() && data->has_value());
    auto value = reader_->value(**data);
    ASSERT_TRUE(value.has_value()) << value.error().text();
    // The loop below reads two bytes per unit, so a shorter value would be read past its end.
    ASSERT_GE(value->size(), 2 * collation::kUpcaseUnits);
    upcase_.resize(collation::kUpcaseUnits);
    for (size_t i = 0; i < upcase_.size(); ++i) upcase_[i] = bytes::load_u16(value->data() + 2 * i);
  }

  collation::Upcase upcase() const { return collation::Upcase(upcase_.data(), upcase_.size()); }

  // Walks the "$I30" index of directory `number` in key order.
  Result<Walk> walk(uint64_t number) {
    auto dir = NTFS_TRY(reader_->record(number));
    Walk w{*reader_, {}, 0, 0, {}, {}, 0, 0};
    auto root_attr = NTFS_TRY(dir.find(kTypeIndexRoot, "$I30"));
    if (!root_attr) return corrupt("no index root");
    auto root_value = NTFS_TRY(reader_->value(*root_attr));
    auto root = NTFS_TRY(index::IndexRoot::parse(root_value));
    w.block_size = root.block_size;
    uint32_t cluster = reader_->boot().cluster_size;
    // VCNs count clusters unless a cluster is larger than an index block; then they count 512-byte
    // units. With 4 KiB blocks, the second block is VCN 1 on 4 KiB clusters but VCN 8 on 64 KiB
    // clusters.
    w.unit = cluster <= root.block_size ? cluster : 512;
    // A small directory may have no allocation. The vector then stays empty, and a child link
    // would be refused by the range check in block().
    if (auto alloc = NTFS_TRY(dir.find(kTypeIndexAllocation, "$I30")))
      w.allocation = NTFS_TRY(reader_->value(*alloc));
    NTFS_TRY_STATUS(w.node(root.node, 1));
    return w;
  }

  // Declared before reader_, which is opened on these bytes, so that it is destroyed after it.
  std::optional<std::vector<uint8_t>> image_;
  std::optional<ntfs_test::MftReader> reader_;
  std::vector<uint16_t> upcase_;
};

TEST_P(VolumeIndexes, UpcaseTableMapsAsciiLetters) {
  EXPECT_EQ(upcase_['a'], 'A');
  EXPECT_EQ(upcase_['z'], 'Z');
  EXPECT_EQ(upcase_['A'], 'A');
  EXPECT_EQ(upcase_[0xE9], 0xC9);  // é
  EXPECT_EQ(collation::collate(upcase(), u"readme.TXT", u"README.txt"), std::strong_ordering::equal);
}

TEST_P(VolumeIndexes, EveryDirectoryIndexIsInCollationOrder) {
  auto manifest = ntfs_test::load_manifest(GetParam());
  size_t dirs = 0;
  for (const auto& m : manifest.rows) {
    if (m.kind != "dir") continue;
    ++dirs;
    auto w = walk(m.mft);
    ASSERT_TRUE(w.has_value()) << m.path << ": " << w.error().text();
    for (size_t i = 1; i < w->names.size(); ++i) {
      // Equal neighbours are allowed here, because names that differ only in case collate equal.
      EXPECT_TRUE(collation::collate(upcase(), w->names[i - 1], w->names[i]) <= 0)
          << m.path << ": " << bytes::utf16_to_utf8(w->names[i - 1]) << " before "
          << bytes::utf16_to_utf8(w->names[i]);
    }
  }
  // Without this the test would pass on a manifest that lists no directories.
  EXPECT_GT(dirs, 0u);
}

INSTANTIATE_TEST_SUITE_P(Images, VolumeIndexes,
                         ::testing::Values("populated", "geom-512-512", "geom-512-4k",
                                           "geom-4k-4k", "geom-64k"));

class BigDirectory : public VolumeIndexes {};

TEST_P(BigDirectory, TwoThousandNamesSpanSeveralLevelsInOrder) {
  auto manifest = ntfs_test::load_manifest(GetParam());
  // Zero stands for "not found" and is ruled out before the walk.
  uint64_t bigdir = 0;
  std::multiset<std::string> expected;
  for (const auto& m : manifest.rows) {
    if (m.path == "bigdir") bigdir = m.mft;
    // Position 7 is just past "bigdir/". A further slash means a deeper path, so only direct
    // children are expected.
    if (m.path.starts_with("bigdir/") && m.path.find('/', 7) == std::string::npos)
      expected.insert(m.path.substr(7));
  }
  ASSERT_NE(bigdir, 0u) << "manifest lacks bigdir";
  ASSERT_EQ(expected.size(), 2000u);

  auto w = walk(bigdir);
  ASSERT_TRUE(w.has_value()) << w.error().text();
  // Depth 2 means that at least one block was reached below the root.
  EXPECT_GE(w->depth, 2u);
  EXPECT_GT(w->blocks, 1u);
  std::multiset<std::string> found;
  // A file can have a separate entry for its DOS short name; skipping those leaves the names to
  // compare with the manifest.
  for (size_t i = 0; i < w->names.size(); ++i)
    if (w->namespaces[i] != filename::kNamespaceDos) found.insert(bytes::utf16_to_utf8(w->names[i]));
  EXPECT_EQ(found, expected);
  // Stricter than the test over all directories: no two neighbours may collate equal, DOS names
  // included.
  for (size_t i = 1; i < w->names.size(); ++i)
    ASSERT_TRUE(collation::collate(upcase(), w->names[i - 1], w->names[i]) < 0) << i;
}

INSTANTIATE_TEST_SUITE_P(Images, BigDirectory, ::testing::Values("populated"));

}  // namespace
