// Directory index insertion: the sizes and choices it is built from, the
// shapes it makes on a real volume, and its refusals, each leaving the
// directory record and the volume's state as they were.
#include <gtest/gtest.h>

#include "base/bytes.h"
#include "fixture.h"
#include "powercut_device.h"
#include "format/index_entry.h"
#include "index_invariants.h"
#include "index_names.h"
#include "index_trees.h"
#include "ntfs_tools.h"
#include "volume_patch.h"
#include "volume_access.h"
#include "volume_state.h"
#include "writable_volume.h"

namespace {

using namespace ntfs_core;
using namespace ntfs_core::volume;
using ntfs_test::capture;
using ntfs_test::is_error;
using record::FileRecord;

constexpr const char* kVolume = "geom-512-4k";

TEST(IndexSizes, BlockCapacityAndUnit) {
  struct Case {
    uint32_t block, cluster, capacity, unit;
  };
  for (const auto& c : std::vector<Case>{{512, 512, 464, 512},
                                         {1024, 4096, 976, 512},
                                         {2048, 2048, 1992, 2048},
                                         {4096, 4096, 4032, 4096},
                                         {4096, 512, 4032, 512},
                                         {4096, 65536, 4032, 512}}) {
    SCOPED_TRACE(testing::Message() << c.block << " / " << c.cluster);
    EXPECT_EQ(index_block_capacity(c.block), c.capacity);
    EXPECT_EQ(index_block_unit(c.block, c.cluster), c.unit);
  }
}

// One block, then doubling, at most 64; whole clusters when clusters are
// larger than blocks.
TEST(IndexSizes, GrowthBlocks) {
  struct Case {
    uint64_t blocks;
    uint32_t cluster;
    uint64_t added;
  };
  for (const auto& c : std::vector<Case>{{0, 4096, 1},
                                         {1, 4096, 1},
                                         {5, 4096, 5},
                                         {64, 4096, 64},
                                         {100, 4096, 64},
                                         {0, 512, 1},
                                         {3, 1024, 3},
                                         {0, 65536, 16},
                                         {16, 65536, 16},
                                         {48, 65536, 48},
                                         {96, 65536, 64}}) {
    SCOPED_TRACE(testing::Message() << c.blocks << " blocks, cluster " << c.cluster);
    EXPECT_EQ(growth_blocks(c.blocks * 4096, 4096, c.cluster), c.added);
  }
}

std::vector<std::vector<uint8_t>> entries_of_lengths(std::vector<size_t> lengths) {
  std::vector<std::vector<uint8_t>> out;
  for (size_t l : lengths) out.emplace_back(l, 0);
  return out;
}

// The smallest w >= 1 whose entries 0..w reach half the total, else count - 3.
TEST(IndexSizes, SplitMedian) {
  struct Case {
    std::vector<size_t> lengths;
    size_t median;
  };
  for (const auto& c : std::vector<Case>{{{88, 88, 88, 16}, 1},
                                         {{88, 88, 88, 88, 16}, 2},
                                         {{600, 88, 88, 88, 88, 16}, 1},
                                         {{88, 88, 600, 88, 88, 88, 16}, 2},
                                         {{24, 24, 24, 24, 24, 600, 16}, 4},
                                         {{96, 96, 96, 96, 96, 96, 96, 96, 24}, 4}}) {
    EXPECT_EQ(split_median(entries_of_lengths(c.lengths)), c.median) << testing::PrintToString(c.lengths);
  }
}

TEST(IndexSizes, EndEntries) {
  const auto plain = end_entry(std::nullopt);
  ASSERT_EQ(plain.size(), 16u);
  EXPECT_EQ(bytes::load_u16(&plain[8]), 16u);
  EXPECT_EQ(bytes::load_u16(&plain[12]), 2u);
  EXPECT_EQ(bytes::load_u64(&plain[0]), 0u);
  const auto pointing = end_entry(7);
  ASSERT_EQ(pointing.size(), 24u);
  EXPECT_EQ(bytes::load_u16(&pointing[8]), 24u);
  EXPECT_EQ(bytes::load_u16(&pointing[12]), 3u);
  EXPECT_EQ(bytes::load_u64(&pointing[16]), 7u);
}

// A session on the fixture with the root directory emptied (its index just
// an end entry; the system files' names are gone with it, so ntfs-3g's tools
// will not open the result), and a file reference for new names.
struct EmptyRoot {
  ntfs_test::Mounted<ntfs_test::MemoryDevice> m;
  FileRecord dir;
  uint64_t file = 0;
};

ntfs_core::Result<EmptyRoot> empty_root(const char* volume) {
  auto m = NTFS_TRY(ntfs_test::open_session<ntfs_test::MemoryDevice>(volume));
  auto dir = NTFS_TRY(m.volume->read_record(kRootRecord));
  auto hello = NTFS_TRY(m.volume->find_entry(dir, "hello.txt"));
  if (!hello) return fail(Error::not_found());
  const uint64_t file = uint64_t(hello->sequence) << 48 | hello->record;
  NTFS_TRY_STATUS(ntfs_test::build_tree(*m.volume, dir, {{{}, {}}}, file));
  return EmptyRoot{std::move(m), std::move(dir), file};
}

TEST(InsertName, EmptyDirectoryThenRootPushDown) {
  auto r = empty_root(kVolume);
  REQUIRE_VOLUME(r);
  Volume& v = *r->m.volume;
  FileRecord& dir = r->dir;

  // The first name goes before the root's end entry.
  ASSERT_TRUE(ntfs_test::insert(v, dir, u"first", r->file));
  EXPECT_EQ(ntfs_test::tree_shape(v, dir), "{first}");
  // Names until the record can no longer hold the root: its entries, the new
  // one included, move to one block and the root points to it.
  std::vector<std::u16string> names{u"first"};
  for (int i = 0; ntfs_test::tree_shape(v, dir).starts_with("{"); ++i) {
    ASSERT_LT(i, 40);
    names.push_back(u"name-" + std::u16string(40, char16_t(u'a' + i)));
    ASSERT_TRUE(ntfs_test::insert(v, dir, names.back(), r->file));
  }
  auto shape = ntfs_test::check_index(v, dir);
  ASSERT_TRUE(shape) << shape.error();
  EXPECT_EQ(shape->depth, 2u);
  EXPECT_EQ(shape->names.size(), names.size());
  auto index = v.index_root(dir);
  ASSERT_TRUE(index);
  auto root = index::entries(index->node);
  ASSERT_TRUE(root);
  auto only = root->next();
  ASSERT_TRUE(only && *only);
  EXPECT_TRUE((*only)->last);
  EXPECT_EQ(index->node[12] & 1, 1);
  ASSERT_TRUE((*only)->child);
  auto bitmap = dir.find(attribute::kTypeBitmap, "$I30");
  ASSERT_TRUE(bitmap && *bitmap);
  auto bits = (*bitmap)->resident_value();
  ASSERT_TRUE(bits);
  EXPECT_EQ(bits->size(), 8u);
  EXPECT_EQ((*bits)[0], 1u << *(*only)->child);
}

// Names of 255 units in a directory of a 4 KiB record: the root holds more
// than a block takes by the time the record overflows, so it is pushed down
// as two blocks around its median. Every name stays listed and found, and
// our check and ntfs-3g's tools agree.
TEST(InsertName, LongNamesSplitARootLargerThanABlock) {
  auto m = ntfs_test::open_session<ntfs_test::MemoryDevice>("geom-4k-4k");
  REQUIRE_VOLUME(m);
  Volume& v = *m->volume;
  constexpr uint64_t kNow = 0x01DA'0000'0000'0000ull;
  auto dir = v.create(kRootRecord, "long", NodeKind::Directory, kNow);
  ASSERT_TRUE(dir) << dir.error().text();
  auto name = [](unsigned i) { return std::to_string(i) + std::string(255 - std::to_string(i).size(), 'n'); };
  auto shape_now = [&]() -> tl::expected<ntfs_test::IndexShape, std::string> {
    auto record = v.read_record(*dir);
    if (!record) return tl::unexpected(record.error().text());
    return ntfs_test::check_index(v, *record);
  };
  unsigned made = 0;
  for (;; ++made) {
    ASSERT_LT(made, 20u);
    auto r = ntfs_test::run_changing(v, [&] { return v.create(*dir, name(made), NodeKind::File, kNow); });
    ASSERT_TRUE(r) << "name " << made << ": " << r.error().text();
    auto shape = shape_now();
    ASSERT_TRUE(shape) << shape.error();
    if (shape->depth == 1) continue;
    EXPECT_EQ(shape->blocks, 2u);
    break;
  }
  for (const unsigned more = made + 12; ++made < more;) {
    auto r = ntfs_test::run_changing(v, [&] { return v.create(*dir, name(made), NodeKind::File, kNow); });
    ASSERT_TRUE(r) << "name " << made << ": " << r.error().text();
  }
  auto shape = shape_now();
  ASSERT_TRUE(shape) << shape.error();
  EXPECT_EQ(shape->names.size(), made);
  auto record = v.read_record(*dir);
  ASSERT_TRUE(record);
  for (unsigned i = 0; i < made; ++i) {
    auto found = v.find_entry(*record, name(i));
    ASSERT_TRUE(found && *found) << "name " << i;
  }
  ASSERT_TRUE(v.commit());
  ASSERT_TRUE(v.mark_clean());
  auto checked = v.check();
  ASSERT_TRUE(checked) << checked.error().text();
  EXPECT_TRUE(checked->first.is_clean()) << ntfs_test::describe(checked->first);
  if (!ntfs_test::ntfs_tools_present()) return;
  ntfs_test::TempImage image(m->device->image());
  auto fix = ntfs_test::run_tool("ntfsfix -n " + image.path());
  EXPECT_EQ(fix.status, 0) << fix.output;
  auto list = ntfs_test::run_tool("ntfsls -p /long " + image.path());
  ASSERT_EQ(list.status, 0) << list.output.substr(0, 2000);
  size_t missing = 0;
  for (unsigned i = 0; i < made; ++i) missing += list.output.find(name(i) + "\n") == std::string::npos;
  EXPECT_EQ(missing, 0u) << list.output.substr(0, 2000);
}

TEST(InsertName, EqualUnderUpcaseIsExistsAndChangesNothing) {
  auto r = empty_root(kVolume);
  REQUIRE_VOLUME(r);
  Volume& v = *r->m.volume;
  for (auto name : {u"Readme.TXT", u"abc", u"ab", u"\uC548\uB155"})
    ASSERT_TRUE(ntfs_test::insert(v, r->dir, name, r->file));
  // A proper prefix sorts first.
  EXPECT_EQ(ntfs_test::tree_shape(v, r->dir), "{ab abc Readme.TXT 안녕}");
  const auto before = capture(v);
  const auto record = r->dir.data;
  for (auto name : {u"README.txt", u"ABC", u"Ab"}) {
    auto copy = r->dir;
    EXPECT_TRUE(is_error(v.insert_name(copy, name, ntfs_test::index_entry_for(copy, name, r->file)),
                         ErrorKind::Exists));
    EXPECT_EQ(copy.data, record);
  }
  EXPECT_EQ(capture(v), before);
}

// A tree of `levels` levels whose rightmost path is full from the leaf up to
// the root: inserting a name after every key splits each node on the way.
std::vector<ntfs_test::TreeNode> full_path(unsigned levels, const char16_t* root_key) {
  auto key = [](unsigned level, int i) {
    return std::u16string(250, char16_t(u'a' + level)) + char16_t(u'0' + i);
  };
  // Node 1 is a spare leaf that the path's left children share; the path
  // blocks follow it, the last one the leaf.
  std::vector<ntfs_test::TreeNode> nodes(2);
  nodes[1].keys = {u"a"};
  for (unsigned level = 2; level <= levels; ++level) {
    ntfs_test::TreeNode n;
    for (int i = 0; i < 6; ++i) n.keys.push_back(key(level, i));
    if (level < levels) {
      n.children.assign(6, 1);
      n.children.push_back(nodes.size() + 1);
    }
    nodes.push_back(n);
  }
  nodes[0].keys = {root_key};
  nodes[0].children = {1, 2};
  return nodes;
}

// The levels of a shape text: its deepest nesting.
unsigned levels_of(const std::string& shape) {
  unsigned depth = 0, most = 0;
  for (char c : shape) {
    if (c == '(' || c == '{') most = std::max(most, ++depth);
    if (c == ')' || c == '}') --depth;
  }
  return most;
}

// A tree at the deepest level every walk accepts (16) refuses a push-down of
// its root with "index too deep" and leaves everything as it was; one level
// less grows to 16.
TEST(InsertName, RootPushDownBeyondSixteenLevelsIsRefused) {
  for (unsigned levels : {15u, 16u}) {
    SCOPED_TRACE(levels);
    auto r = empty_root(kVolume);
    REQUIRE_VOLUME(r);
    Volume& v = *r->m.volume;
    // The root's own key is long, so that one more separator overfills the record.
    const std::u16string root_key(100, u'9');
    auto built = ntfs_test::build_tree(v, r->dir, full_path(levels, root_key.c_str()), r->file);
    ASSERT_TRUE(built) << built.error().text();
    ASSERT_EQ(levels_of(ntfs_test::tree_shape(v, r->dir)), levels);
    const std::u16string last(255, u'z');
    const auto before = capture(v);
    auto copy = r->dir;
    auto plan = v.insert_name(copy, last, ntfs_test::index_entry_for(copy, last, r->file));
    if (levels == 16) {
      EXPECT_TRUE(is_error(plan, ErrorKind::Corrupt, kIndexTooDeep));
      EXPECT_EQ(copy.data, r->dir.data);
      EXPECT_EQ(capture(v), before);
      continue;
    }
    ASSERT_TRUE(plan) << plan.error().text();
    ASSERT_TRUE(v.apply_insert_plan(copy, *plan));
    const auto shape = ntfs_test::tree_shape(v, copy);
    EXPECT_EQ(levels_of(shape), 16u) << shape;
    EXPECT_NE(shape.find("zzzzz"), std::string::npos);
  }
}

// Clusters larger than blocks: the allocation grows by whole clusters, each
// holding several blocks, with VCNs in 512-byte units.
TEST(InsertName, GrowsByWholeClustersLargerThanBlocks) {
  auto r = empty_root("geom-64k");
  REQUIRE_VOLUME(r);
  Volume& v = *r->m.volume;
  ntfs_test::NameMaker make(64);
  size_t added = 0;
  for (; added < 400; ++added) {
    // Distinct names: a CJK unit of its own after each.
    const auto name = make.next().substr(0, 200) + u"#" + char16_t(0x4E00 + added);
    ASSERT_TRUE(ntfs_test::insert(v, r->dir, name, r->file));
  }
  auto shape = ntfs_test::check_index(v, r->dir);
  ASSERT_TRUE(shape) << shape.error();
  EXPECT_GT(shape->blocks, 16u);  // more than one cluster's worth
  auto allocation = v.open_stream(r->dir, attribute::kTypeIndexAllocation, "$I30");
  ASSERT_TRUE(allocation && *allocation);
  const auto* nr = (*allocation)->non_resident();
  EXPECT_EQ(nr->allocated_size % 65536, 0u);
  EXPECT_GE(nr->allocated_size, (*allocation)->size());
  EXPECT_GT(nr->allocated_size, 65536u);
}

// A non-resident index bitmap grows within its clusters and claims one more
// when they are used up.
TEST(GrowIndex, NonResidentBitmapExtends) {
  auto m = ntfs_test::open_session<ntfs_test::MemoryDevice>(kVolume);
  REQUIRE_VOLUME(m);
  Volume& v = *m->volume;
  const uint32_t cs = v.cluster_size();
  for (bool used_up : {false, true}) {
    SCOPED_TRACE(used_up);
    auto sp = v.savepoint();
    ASSERT_TRUE(sp);
    auto claim = [&](uint64_t n) {
      return v.with_allocator([&](allocator::Allocator& a, const RunList&) {
        return a.allocate(n, std::nullopt, 0, 0);
      });
    };
    auto clusters = claim(64);
    auto bitmap_cluster = claim(1);
    ASSERT_TRUE(clusters && bitmap_cluster);
    IndexAllocationState s;
    s.block_size = 4096;
    s.allocation_runs = to_runs({}, *clusters);
    s.allocation_size = 64 * 4096;
    s.bitmap.assign(8, 0xFF);
    s.bitmap_in_record = false;
    s.bitmap_runs = to_runs({}, *bitmap_cluster);
    s.bitmap_allocated = used_up ? 8 : cs;
    s.bitmap_initialized = 8;
    auto vcn = v.grow_index(s);
    ASSERT_TRUE(vcn) << vcn.error().text();
    EXPECT_EQ(*vcn, 64u);
    EXPECT_EQ(s.bitmap.size(), 16u);
    EXPECT_EQ(s.bitmap[8], 1u);
    EXPECT_TRUE(s.bitmap_grew);
    EXPECT_EQ(s.bitmap_allocated, used_up ? 2u * cs : cs);
    // The new bytes are all written, each once.
    std::vector<uint64_t> changed(s.changed_bitmap_bytes);
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    EXPECT_EQ(changed, (std::vector<uint64_t>{8, 9, 10, 11, 12, 13, 14, 15}));
    uint64_t claimed = 0;
    for (auto [first, length] : s.allocated_extents) claimed += length;
    EXPECT_EQ(claimed, used_up ? 65u : 64u);
    sp->rollback();
  }
}

// A record that can no longer hold the index bitmap moves it to clusters of
// its own; the directory keeps growing with it there.
TEST(InsertName, BitmapMovesOutOfAFullRecord) {
  auto r = empty_root(kVolume);
  REQUIRE_VOLUME(r);
  Volume& v = *r->m.volume;
  ntfs_test::NameMaker make(3);
  for (int i = 0; i < 80; ++i) {
    auto added = ntfs_test::insert(v, r->dir, make.next(), r->file);
    ASSERT_TRUE(added || added.error().kind() == ErrorKind::Exists) << added.error().text();
  }
  auto index = v.index_root(r->dir);
  ASSERT_TRUE(index);
  auto state = v.index_allocation_state(r->dir, *index);
  ASSERT_TRUE(state);
  ASSERT_TRUE(state->bitmap_in_record);
  const auto bits = state->bitmap;
  auto path = v.index_path(*index, u"\uFFFF", false);
  ASSERT_TRUE(path);
  auto sp = v.savepoint();
  ASSERT_TRUE(sp);
  ASSERT_TRUE(v.move_index_bitmap_out(*state));
  auto root = find_index_root(r->dir);
  ASSERT_TRUE(root);
  const auto header = *copy_range(*root->resident_value(), 0, 16);
  ASSERT_TRUE(v.add_index_allocation(r->dir, header, path->steps.front(), *state));
  IndexPlan plan;
  plan.allocated_extents = state->allocated_extents;
  for (uint64_t b : state->changed_bitmap_bytes) plan.bitmap_writes.emplace_back(b, state->bitmap[b]);
  plan.bitmap_runs = state->bitmap_runs;
  plan.allocation_runs = state->allocation_runs;
  plan.block_size = state->block_size;
  plan.block_unit = index_block_unit(state->block_size, v.cluster_size());
  ASSERT_TRUE(v.apply_insert_plan(r->dir, plan));
  sp->keep();

  auto bitmap = r->dir.find(attribute::kTypeBitmap, "$I30");
  ASSERT_TRUE(bitmap && *bitmap && (*bitmap)->is_non_resident);
  auto stream = v.non_resident_stream(**bitmap);
  ASSERT_TRUE(stream);
  EXPECT_EQ(v.read_whole(*stream, 1 << 20, ""), bits);
  for (int i = 0; i < 400; ++i) {
    auto added = ntfs_test::insert(v, r->dir, make.next().substr(0, 200) + u"~", r->file);
    ASSERT_TRUE(added || added.error().kind() == ErrorKind::Exists) << added.error().text();
  }
  auto shape = ntfs_test::check_index(v, r->dir);
  ASSERT_TRUE(shape) << shape.error();
  EXPECT_GT(shape->blocks, 8u);
  bitmap = r->dir.find(attribute::kTypeBitmap, "$I30");
  ASSERT_TRUE(bitmap && *bitmap && (*bitmap)->is_non_resident);
}

// A failure in the middle of an insertion (a device read, here) leaves the
// record, the staged writes and the allocator as they were.
TEST(InsertName, FailedReadsLeaveEverythingAsItWas) {
  auto m = ntfs_test::open_session<ntfs_test::PowerCutDevice>(kVolume);
  REQUIRE_VOLUME(m);
  Volume& v = *m->volume;
  auto dir = v.read_record(kRootRecord);
  ASSERT_TRUE(dir);
  ntfs_test::NameMaker make(7);
  size_t failures = 0;
  for (int i = 0; i < 300; ++i) {
    // Between operations, so that no savepoint commits inside one.
    if (v.has_uncommitted()) {
      ASSERT_TRUE(v.commit());
    }
    const auto name = make.next();
    for (uint64_t k = 1;; ++k) {
      v.cache.clear();
      const auto before = capture(v);
      auto copy = *dir;
      m->device->fail_read(k, 5);
      auto r = [&]() -> Status {
        auto sp = NTFS_TRY(v.savepoint());
        auto plan = NTFS_TRY(v.insert_name(copy, name, ntfs_test::index_entry_for(copy, name, dir->reference())));
        NTFS_TRY_STATUS(v.apply_insert_plan(copy, plan));
        sp.keep();
        return {};
      }();
      m->device->heal();
      if (r) {
        *dir = std::move(copy);
        break;
      }
      ASSERT_TRUE(is_error(r, ErrorKind::Device)) << r.error().text();
      ++failures;
      ASSERT_EQ(copy.data, dir->data);
      ASSERT_EQ(capture(v), before);
    }
  }
  EXPECT_GT(failures, 300u);
  auto shape = ntfs_test::check_index(v, *dir);
  ASSERT_TRUE(shape) << shape.error();
  EXPECT_GE(shape->depth, 2u);
}

}  // namespace
