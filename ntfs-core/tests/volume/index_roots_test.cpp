#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "base/bytes.h"
#include "fixture.h"
#include "format/attribute.h"
#include "format/attribute_type.h"
#include "format/record.h"
#include "volume/read/index_roots.h"
#include "volume_access.h"
#include "volume_state.h"
#include "writable_volume.h"

using namespace ntfs_core;
using namespace ntfs_core::volume;

namespace {

// What a directory record is made of; each field changes one part of it.
struct Shape {
  uint64_t number = 30;
  size_t information = 48;  // $STANDARD_INFORMATION value length
  uint8_t information_byte = 0;
  uint8_t root_byte = 0;
  int64_t allocation_lcn = 100;
  bool allocation = true;
  uint8_t bitmap_byte = 1;
  bool list = false;
};

std::vector<uint8_t> resident(uint32_t type, std::string_view name, std::vector<uint8_t> value,
                              uint16_t id) {
  return *attribute::build_resident(type, name, value, id, false);
}

record::FileRecord directory(const Shape& s) {
  std::vector<std::vector<uint8_t>> attributes;
  uint16_t id = 0;
  attributes.push_back(resident(attribute::kTypeStandardInformation, "",
                                std::vector<uint8_t>(s.information, s.information_byte), id++));
  if (s.list)
    attributes.push_back(resident(attribute::kTypeAttributeList, "", std::vector<uint8_t>(), id++));
  std::vector<uint8_t> root(48, 0);
  root[40] = s.root_byte;
  attributes.push_back(resident(attribute::kTypeIndexRoot, "$I30", root, id++));
  if (s.allocation) {
    const std::vector<runlist::Run> runs{{s.allocation_lcn, 0, 1}};
    attributes.push_back(*attribute::build_non_resident(attribute::kTypeIndexAllocation, "$I30",
                                                        id++, runs, {4096, 4096, 4096}));
  }
  attributes.push_back(resident(attribute::kTypeBitmap, "$I30",
                                std::vector<uint8_t>(8, s.bitmap_byte), id++));
  return *record::FileRecord::create(1024, s.number, 1, true, attributes);
}

DirectoryIndex index_of(uint64_t record) {
  DirectoryIndex index;
  index.record = index.root_record = record;
  index.node = {1, 2, 3};
  return index;
}

void keep(IndexRoots& roots, const record::FileRecord& dir) {
  auto key = IndexRoots::key(dir);
  ASSERT_TRUE(key);
  roots.insert(dir, std::move(*key), index_of(dir.number));
}

}  // namespace

// An index is served for every record whose number, $INDEX_ROOT and
// $INDEX_ALLOCATION attributes (bytes and places) are those it was made of,
// whatever else changed; for no other record, and for none whose walk fails
// or that has an attribute list.
TEST(IndexRoots, ServesOnlyRecordsWithTheSameIndexAttributes) {
  struct Case {
    const char* name;
    std::function<void(Shape&)> change;
    std::function<void(record::FileRecord&)> damage;
    bool served;
  };
  const std::vector<Case> cases{
      {"unchanged", [](Shape&) {}, nullptr, true},
      {"times", [](Shape& s) { s.information_byte = 7; }, nullptr, true},
      {"bitmap", [](Shape& s) { s.bitmap_byte = 3; }, nullptr, true},
      {"update sequence", [](Shape&) {},
       [](record::FileRecord& r) { r.data[r.first_attribute - 8] ^= 1; }, true},
      {"root node", [](Shape& s) { s.root_byte = 1; }, nullptr, false},
      {"allocation runs", [](Shape& s) { s.allocation_lcn = 101; }, nullptr, false},
      {"no allocation", [](Shape& s) { s.allocation = false; }, nullptr, false},
      {"root moved", [](Shape& s) { s.information = 56; }, nullptr, false},
      {"other record", [](Shape& s) { s.number = 31; }, nullptr, false},
      {"attribute list", [](Shape& s) { s.list = true; }, nullptr, false},
      {"damaged last attribute", [](Shape&) {},
       [](record::FileRecord& r) { r.used -= 8; }, false},
  };
  IndexRoots roots;
  const auto original = directory(Shape{});
  keep(roots, original);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shape shape;
    c.change(shape);
    auto dir = directory(shape);
    if (c.damage) c.damage(dir);
    auto kept = roots.find(dir);
    EXPECT_EQ(bool(kept), c.served);
    if (kept) {
      EXPECT_EQ(kept->node, (std::vector<uint8_t>{1, 2, 3}));
    }
    EXPECT_EQ(bool(IndexRoots::key(dir)), c.name != std::string("attribute list") &&
                                              c.name != std::string("damaged last attribute"));
    // The original is still served after any of them.
    EXPECT_TRUE(roots.find(original));
  }
  roots.clear();
  EXPECT_FALSE(roots.find(original));
}

TEST(IndexRoots, OneEntryPerRecordAndOldestMakesRoom) {
  IndexRoots roots;
  for (uint64_t n = 0; n <= kIndexRootLimit; ++n) keep(roots, directory(Shape{.number = n}));
  EXPECT_FALSE(roots.find(directory(Shape{.number = 0})));
  for (uint64_t n = 1; n <= kIndexRootLimit; ++n) {
    auto kept = roots.find(directory(Shape{.number = n}));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->record, n);
  }
  // A new key of a kept record takes its entry: record 2 stays kept.
  keep(roots, directory(Shape{.number = 1, .root_byte = 5}));
  EXPECT_FALSE(roots.find(directory(Shape{.number = 1})));
  EXPECT_TRUE(roots.find(directory(Shape{.number = 1, .root_byte = 5})));
  EXPECT_TRUE(roots.find(directory(Shape{.number = 2})));
}

namespace {

constexpr uint64_t kNow = 133444555666777888ull;

std::string long_name(size_t n) {
  std::string s = std::to_string(n);
  return std::string(6 - s.size(), '0') + s + std::string(120, 'x');
}

}  // namespace

// One volume, its index roots kept between the steps: a directory whose root
// is pushed down to a block, whose allocation grows, that is emptied again,
// each change also rolled back, and whose record then serves another
// directory. After each step listing and lookups show the directory as it is.
TEST(IndexRoots, ListingsFollowEveryChangeOfTheIndex) {
  auto m = ntfs_test::open_session<ntfs_test::MemoryDevice>("geom-512-4k");
  REQUIRE_VOLUME(m);
  Volume& v = *m->volume;
  auto dir = v.create(kRootRecord, "d", NodeKind::Directory, kNow);
  ASSERT_TRUE(dir);
  std::vector<std::string> names;  // what the directory holds, sorted
  std::vector<std::string> gone;   // names it must not hold

  auto record = [&] { return *v.read_record(*dir & record::kRecordNumberMask); };
  auto allocated = [&]() -> uint64_t {
    auto a = record().find(attribute::kTypeIndexAllocation, "$I30");
    return a && *a ? *(*a)->data_size() : 0;
  };
  auto expect_truth = [&](const char* step) {
    SCOPED_TRACE(step);
    auto listed = v.list_directory(record());
    ASSERT_TRUE(listed) << listed.error().text();
    std::vector<std::string> seen;
    for (const auto& e : *listed) seen.push_back(bytes::utf16_to_utf8(e.file_name.name));
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, names);
    for (const auto& n : names) EXPECT_TRUE(*v.find_entry(record(), n)) << n;
    for (const auto& n : gone) EXPECT_FALSE(*v.find_entry(record(), n)) << n;
  };
  auto add = [&](size_t n) {
    ASSERT_TRUE(v.create(*dir, long_name(n), NodeKind::File, kNow));
    names.push_back(long_name(n));
    std::sort(names.begin(), names.end());
    std::erase(gone, long_name(n));
  };
  auto drop = [&](size_t n) {
    ASSERT_TRUE(v.remove(*dir, long_name(n), kNow));
    std::erase(names, long_name(n));
    gone.push_back(long_name(n));
  };

  size_t next = 0;
  expect_truth("empty");
  // The root fills and is pushed down; rolled back, it holds its names again.
  {
    const auto before = names;
    auto sp = v.savepoint();
    ASSERT_TRUE(sp);
    while (allocated() == 0) {
      add(next++);
      expect_truth("filling the root");
    }
    expect_truth("pushed down");
    ASSERT_TRUE(sp->rollback());
    for (const auto& n : names)
      if (std::find(before.begin(), before.end(), n) == before.end()) gone.push_back(n);
    names = before;
    ASSERT_EQ(allocated(), 0u);
    expect_truth("push-down rolled back");
  }
  // For real now, until the allocation has grown; then a growth rolled back.
  while (allocated() < 3 * 4096) {
    add(next++);
    expect_truth("growing");
  }
  ASSERT_TRUE(v.commit());
  {
    const auto before = names;
    const uint64_t size = allocated();
    auto sp = v.savepoint();
    ASSERT_TRUE(sp);
    while (allocated() == size) {
      add(next++);
      expect_truth("growing in a savepoint");
    }
    ASSERT_TRUE(sp->rollback());
    for (const auto& n : names)
      if (std::find(before.begin(), before.end(), n) == before.end()) gone.push_back(n);
    names = before;
    ASSERT_EQ(allocated(), size);
    expect_truth("growth rolled back");
  }
  // Emptied name by name, blocks merging back into the root.
  const auto all = names;
  for (size_t n = 0; n < next; ++n) {
    if (std::find(all.begin(), all.end(), long_name(n)) == all.end()) continue;
    drop(n);
    expect_truth("emptying");
  }
  // The freed record may serve a new directory: it holds none of the names.
  const uint64_t number = *dir & record::kRecordNumberMask;
  ASSERT_TRUE(v.remove(kRootRecord, "d", kNow));
  dir = v.create(kRootRecord, "e", NodeKind::Directory, kNow);
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir & record::kRecordNumberMask, number);
  expect_truth("another directory in the record");
  add(next++);
  expect_truth("another directory's first name");
}
