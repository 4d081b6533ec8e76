// Index removal, single-node edits and the refresh of parent entries on a
// real volume: each way an emptied block leaves the tree, failures in the
// middle of a removal (a failed read, a full journal) that must leave
// everything as it was, edits that must not reach past a node, and the
// copies of a file's times and sizes in its parents' keys.
#include <gtest/gtest.h>

#include "base/bytes.h"
#include "fixture.h"
#include "format/index_entry.h"
#include "format/standard_information.h"
#include "index_invariants.h"
#include "index_names.h"
#include "index_trees.h"
#include "powercut_device.h"
#include "volume_access.h"
#include "volume_state.h"
#include "writable_volume.h"

namespace {

using namespace ntfs_core;
using namespace ntfs_core::volume;
using ntfs_test::capture;
using ntfs_test::is_error;
using ntfs_test::TreeNode;
using record::FileRecord;

// 4 KiB records: roots that hold long keys.
constexpr const char* kVolume = "geom-4k-4k";

std::u16string name_of(char16_t first, size_t units) {
  std::u16string s(units, first);
  return s;
}

template <class Device>
struct Tree {
  ntfs_test::Mounted<Device> m;
  FileRecord dir;
  uint64_t file = 0;
};

template <class Device = ntfs_test::MemoryDevice>
Result<Tree<Device>> tree(const std::vector<TreeNode>& nodes, const char* volume = kVolume) {
  auto m = NTFS_TRY(ntfs_test::open_session<Device>(volume));
  auto dir = NTFS_TRY(m.volume->read_record(kRootRecord));
  auto hello = NTFS_TRY(m.volume->find_entry(dir, "hello.txt"));
  if (!hello) return fail(Error::not_found());
  const uint64_t file = uint64_t(hello->sequence) << 48 | hello->record;
  NTFS_TRY_STATUS(ntfs_test::build_tree(*m.volume, dir, nodes, file));
  NTFS_TRY_STATUS(m.volume->write_record(dir));
  NTFS_TRY_STATUS(m.volume->commit());
  return Tree<Device>{std::move(m), std::move(dir), file};
}

std::vector<uint8_t> bitmap_of(const FileRecord& dir) {
  auto a = dir.find(attribute::kTypeBitmap, "$I30");
  if (!a || !*a) return {};
  auto v = (*a)->resident_value();
  return v ? std::vector<uint8_t>(v->begin(), v->end()) : std::vector<uint8_t>{};
}

const std::u16string kLongM = name_of(u'm', 255);

// Each way an emptied block leaves the tree.
TEST(DropEmptyBlock, EveryCase) {
  std::vector<TreeNode> full_leaf{{{}, {}}};
  for (int i = 0; i < 6; ++i) full_leaf[0].keys.push_back(u"p" + name_of(char16_t(u'a' + i), 254));
  struct Case {
    const char* what;
    std::vector<TreeNode> nodes;
    std::u16string removed;
    std::string shape;     // "" when only the invariants are checked
    uint8_t bits = 0;      // the bitmap's first byte afterwards
  };
  const std::vector<Case> cases = {
      {"pointer, room in the next leaf",
       {{{u"m"}, {1, 2}}, {{u"a"}, {}}, {{u"p", u"q"}, {}}},
       u"a", "({m p q})", 0b10},
      {"pointer, next leaf full: the separator is inserted again",
       {{{kLongM}, {1, 2}}, {{u"a"}, {}}, full_leaf[0]},
       u"a", "", 0},
      {"end entry with a previous entry, room in its rightmost leaf",
       {{{u"m"}, {1, 2}}, {{u"a"}, {}}, {{u"p"}, {}}},
       u"p", "({a m})", 0b01},
      {"end entry with a previous entry, its leaf full",
       {{{name_of(u'y', 255)}, {1, 2}}, full_leaf[0], {{name_of(u'z', 255)}, {}}},
       name_of(u'z', 255), "", 0},
      {"end entry alone under the root", {{{}, {1}}, {{u"a"}, {}}}, u"a", "{}", 0},
      {"a chain of empty parents",
       {{{u"k"}, {1, 2}},
        {{}, {3}}, {{}, {4}}, {{}, {5}}, {{}, {6}}, {{u"a"}, {}}, {{u"z"}, {}}},
       u"z", "((({a k})))", 0b10101},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto t = tree(c.nodes);
    REQUIRE_VOLUME(t);
    Volume& v = *t->m.volume;
    auto before = ntfs_test::check_index(v, t->dir);
    ASSERT_TRUE(before) << before.error();
    ASSERT_TRUE(ntfs_test::remove(v, t->dir, c.removed));
    auto after = ntfs_test::check_index(v, t->dir);
    ASSERT_TRUE(after) << after.error() << "\n" << ntfs_test::tree_shape(v, t->dir);
    auto expected = before->names;
    expected.erase(std::find(expected.begin(), expected.end(), c.removed));
    EXPECT_EQ(after->names, expected);
    if (!c.shape.empty()) {
      EXPECT_EQ(ntfs_test::tree_shape(v, t->dir), c.shape);
      EXPECT_EQ(bitmap_of(t->dir).at(0), c.bits);
    }
  }
}

// The removal of "a" from the tree above whose separator must be inserted
// again (the next leaf is full), failed at every device read on the way and
// with the journal too full at every step: each failure leaves the record,
// the staged writes and the allocator as they were, so the separator (the
// name of another file) is never lost.
TEST(RemoveName, FailedReinsertionRollsBackWhole) {
  std::vector<TreeNode> nodes{{{kLongM}, {1, 2}}, {{u"a"}, {}}, {{}, {}}};
  for (int i = 0; i < 6; ++i) nodes[2].keys.push_back(u"p" + name_of(char16_t(u'a' + i), 254));
  auto t = tree<ntfs_test::PowerCutDevice>(nodes);
  REQUIRE_VOLUME(t);
  Volume& v = *t->m.volume;
  const auto shape = ntfs_test::tree_shape(v, t->dir);
  auto attempt = [&](FileRecord& copy) -> Status {
    auto sp = NTFS_TRY(v.savepoint());
    NTFS_TRY_STATUS(v.remove_name(copy, u"a"));
    NTFS_TRY_STATUS(v.write_record(copy));
    sp.keep();
    return {};
  };
  auto unchanged = [&](const FileRecord& copy, const ntfs_test::VolumeState& before) {
    EXPECT_EQ(copy.data, t->dir.data);
    EXPECT_EQ(capture(v), before);
    EXPECT_EQ(ntfs_test::tree_shape(v, t->dir), shape);
  };

  size_t read_failures = 0;
  for (uint64_t k = 1;; ++k) {
    v.cache.clear();
    const auto before = capture(v);
    auto copy = t->dir;
    t->m.device->fail_read(k, 5);
    auto r = attempt(copy);
    t->m.device->heal();
    if (r) break;
    ASSERT_TRUE(is_error(r, ErrorKind::Device)) << r.error().text();
    ++read_failures;
    unchanged(copy, before);
  }
  EXPECT_GE(read_failures, 2u);

  // A fresh tree for the journal sweep: filler staged first, then the
  // removal with less and less room left.
  auto fresh = tree<ntfs_test::PowerCutDevice>(nodes);
  ASSERT_TRUE(fresh);
  t = std::move(fresh);
  Volume& w = *t->m.volume;
  size_t full = 0;
  const uint64_t filler_at = 8 * uint64_t(1 << 20);  // clusters the test owns
  // Something staged before the sweep: an operation that began on an empty
  // journal may commit in its middle, which would end the rollback's reach.
  ASSERT_TRUE(w.write_staged(filler_at - 4096, std::vector<uint8_t>(16, 0x5A)));
  for (uint64_t filler = 4096; filler < ntfs_test::kTestJournalSize; filler += 4096) {
    auto outer = w.savepoint();
    ASSERT_TRUE(outer);
    if (!w.write_staged(filler_at, std::vector<uint8_t>(filler, 0xA5))) break;
    const auto before = capture(w);
    auto copy = t->dir;
    auto r = [&]() -> Status {
      auto sp = NTFS_TRY(w.savepoint());
      auto work = copy;
      NTFS_TRY_STATUS(w.remove_name(work, u"a"));
      NTFS_TRY_STATUS(w.write_record(work));
      sp.keep();
      copy = std::move(work);
      return {};
    }();
    if (!r) {
      ASSERT_TRUE(is_error(r, ErrorKind::NoSpace)) << r.error().text();
      ++full;
      EXPECT_EQ(copy.data, t->dir.data);
      EXPECT_EQ(capture(w), before);
    }
    outer->rollback();
  }
  EXPECT_GT(full, 0u);
}

// Removing an inner entry whose predecessor has a longer key than its node
// can take: the node is split as an insertion splits it (the root pushed
// down), so the name goes and every other stays.
TEST(RemoveName, LongerPredecessorInAFullNode) {
  auto key = [](int i) { return u"k" + std::u16string(1, char16_t(u'0' + i)) + name_of(u'x', 198); };
  auto leaf = [](int i) { return u"k" + std::u16string(1, char16_t(u'0' + i)) + name_of(u'y', 248); };
  // A full block of eight keys under the root, each with a leaf.
  std::vector<TreeNode> block{{{}, {1}}, {{}, {}}};
  for (int i = 1; i <= 8; ++i) block[1].keys.push_back(key(i));
  for (int i = 0; i <= 8; ++i) {
    block[1].children.push_back(block.size());
    block.push_back({{leaf(i)}, {}});
  }
  // A root in a 1 KiB record holding one key whose predecessor is longer.
  std::vector<TreeNode> root{{{key(2)}, {1, 2}}, {{leaf(1)}, {}}, {{leaf(2)}, {}}};
  struct Case {
    const char* what;
    const char* volume;
    std::vector<TreeNode> nodes;
  };
  for (const auto& c : std::vector<Case>{{"block", kVolume, block}, {"root", "geom-512-4k", root}}) {
    SCOPED_TRACE(c.what);
    auto t = tree(c.nodes, c.volume);
    REQUIRE_VOLUME(t);
    Volume& v = *t->m.volume;
    auto before = ntfs_test::check_index(v, t->dir);
    ASSERT_TRUE(before) << before.error();
    // The plain edit does not fit.
    auto found = v.lookup_name(t->dir, key(2));
    ASSERT_TRUE(found && *found && (*found)->child);
    auto copy = t->dir;
    auto replacement = index::with_child(ntfs_test::index_entry_for(copy, leaf(1), t->file), (*found)->child);
    ASSERT_TRUE(replacement);
    EXPECT_TRUE(is_error(v.edit_index_node(copy, (*found)->in_block, (*found)->block_vcn,
                                           edit::Replace{(*found)->entry_offset, (*found)->entry_length,
                                                         *replacement}),
                         ErrorKind::Unsupported, (*found)->in_block ? kIndexBlockFull : kIndexRootFull));
    ASSERT_TRUE(ntfs_test::remove(v, t->dir, key(2)));
    auto after = ntfs_test::check_index(v, t->dir);
    ASSERT_TRUE(after) << after.error() << "\n" << ntfs_test::tree_shape(v, t->dir);
    auto expected = before->names;
    expected.erase(std::find(expected.begin(), expected.end(), key(2)));
    EXPECT_EQ(after->names, expected);
    EXPECT_EQ(after->depth, before->depth + (c.nodes.size() == 3 ? 1u : 0u));
  }
}

// Edits check every offset and length taken from a node and never write
// past its allocated length.
TEST(EditIndexNode, DamagedNodesAndOutOfRangeEdits) {
  auto t = tree({{{u"m"}, {1, 2}}, {{u"a"}, {}}, {{u"p", u"q"}, {}}});
  REQUIRE_VOLUME(t);
  Volume& v = *t->m.volume;
  struct Case {
    const char* what;
    bool in_block;
    IndexEdit edit;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"remove past the index length", true, edit::Remove{40, 4096}, index::kIndexNodeHeader},
      {"remove at a huge offset", true, edit::Remove{UINT64_MAX - 7, 16}, index::kIndexNodeHeader},
      {"remove inside the header", false, edit::Remove{8, 16}, index::kIndexNodeHeader},
      {"overwrite past the entries", true, edit::Overwrite{4000, std::vector<uint8_t>(64, 1)},
       kIndexEntryOutsideNode},
      {"overwrite at a huge offset", false, edit::Overwrite{UINT64_MAX - 3, std::vector<uint8_t>(8, 1)},
       kIndexEntryOutsideNode},
      {"insert past the index length", true,
       edit::InsertInBlock{4000, index::build_entry(0, std::vector<uint8_t>(70, 1), std::nullopt)},
       index::kIndexNodeHeader},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = capture(v);
    auto copy = t->dir;
    EXPECT_TRUE(is_error(v.edit_index_node(copy, c.in_block, 0, c.edit), ErrorKind::Corrupt, c.message));
    EXPECT_EQ(copy.data, t->dir.data);
    EXPECT_EQ(capture(v), before);
  }
  // A block whose allocated length claims more than the block holds.
  auto index = v.index_root(t->dir);
  ASSERT_TRUE(index);
  auto block = v.read_index_block(*index, 0);
  ASSERT_TRUE(block);
  std::vector<uint8_t> damaged(**block);
  bytes::store_u32(&damaged[24 + 8], 8192);
  ASSERT_TRUE(v.write_index_block(*index, 0, damaged));
  auto copy = t->dir;
  EXPECT_TRUE(is_error(v.edit_index_node(copy, true, 0,
                                         edit::InsertInBlock{40, index::build_entry(0, std::vector<uint8_t>(70, 1), std::nullopt)}),
                       ErrorKind::Corrupt, index::kIndexNodeHeader));
  // A root whose value length disagrees with its index length.
  auto root = find_index_root(copy);
  ASSERT_TRUE(root);
  auto range = root->resident_range();
  ASSERT_TRUE(range);
  bytes::store_u32(&copy.data[range->first + 16 + 4], 1000);
  EXPECT_TRUE(is_error(v.edit_index_node(copy, false, 0, edit::Remove{16, 16}), ErrorKind::Corrupt,
                       kIndexRootNodeSize));
}

// After a change to a file, every key naming it carries its new times,
// sizes and attributes; the index-only bits of a key's attributes stay.
TEST(UpdateParentEntries, KeysInRootAndBlocks) {
  auto m = ntfs_test::open_session<ntfs_test::MemoryDevice>("geom-512-4k");
  REQUIRE_VOLUME(m);
  Volume& v = *m->volume;
  auto root = v.read_record(kRootRecord);
  ASSERT_TRUE(root);
  auto many = v.find_entry(*root, "many");
  ASSERT_TRUE(many && *many);
  auto many_record = v.read_record((*many)->record);
  ASSERT_TRUE(many_record);
  struct Case {
    FileRecord parent;
    const char* name;
  };
  for (const auto& c : std::vector<Case>{{*root, "hello.txt"}, {*many_record, "entry-050.txt"},
                                         {*root, "many"}}) {
    SCOPED_TRACE(c.name);
    auto found = v.find_entry(c.parent, c.name);
    ASSERT_TRUE(found && *found);
    const uint32_t index_bits = (*found)->file_name.attributes & 0xF0000000;
    auto file = v.read_record((*found)->record);
    ASSERT_TRUE(file);
    auto si = file->find(attribute::kTypeStandardInformation, "");
    ASSERT_TRUE(si && *si);
    auto [start, end] = *(*si)->resident_range();
    for (size_t i = 0; i < 32; ++i) file->data[start + i] = uint8_t(0x10 + i);
    bytes::store_u32(&file->data[start + 32], 0xF0000026);  // bits 28-31 must not reach a key
    ASSERT_TRUE(v.write_record(*file));
    ASSERT_TRUE(v.update_parent_entries(*file));

    auto parent = v.read_record(c.parent.number);
    ASSERT_TRUE(parent);
    auto after = v.find_entry(*parent, c.name);
    ASSERT_TRUE(after && *after);
    const auto& n = (*after)->file_name;
    EXPECT_EQ(n.created, 0x1716151413121110u);
    EXPECT_EQ(n.accessed, 0x2F2E2D2C2B2A2928u);
    EXPECT_EQ(n.attributes & 0x0FFFFFFF, 0x00000026u);
    EXPECT_EQ(n.attributes & 0xF0000000, index_bits);
    auto stat = v.stat(*file);
    ASSERT_TRUE(stat);
    EXPECT_EQ(n.data_size, stat->size);
    EXPECT_EQ(n.allocated_size, stat->allocated_size);
    auto shape = ntfs_test::check_index(v, *parent);
    EXPECT_TRUE(shape) << shape.error();
  }
  // A file without a name in its parent's index.
  auto file = v.read_record((*many)->record);
  ASSERT_TRUE(file);
  auto copy = *root;
  ASSERT_TRUE(v.remove_name(copy, u"many"));
  ASSERT_TRUE(v.write_record(copy));
  EXPECT_TRUE(is_error(v.update_parent_entries(*file), ErrorKind::Corrupt, kFileNameMissingFromParent));
}

}  // namespace
