// The pieces of the namespace operations on real volumes: the journal file's
// size, time patches, the security id a new item takes over, the new record,
// directory emptiness and the freeing of a file's records and clusters.
#include <gtest/gtest.h>

#include <random>
#include <tuple>

#include "base/bytes.h"
#include "fixture.h"
#include "format/standard_information.h"
#include "recording_device.h"
#include "synthetic_volume.h"
#include "volume/namespace/times.h"
#include "volume_access.h"
#include "volume_state.h"
#include "writable_volume.h"

namespace {

using namespace ntfs_core;
using namespace ntfs_core::volume;
using ntfs_test::is_error;
using ntfs_test::ok;
using record::FileRecord;
namespace si = standard_information;

constexpr const char* kVolume = "geom-512-4k";
constexpr uint64_t kHello = 64, kData = 66, kMany = 72;
constexpr uint64_t kTime = 0x01D0'0000'1234'5678;

TEST(JournalFileSize, VolumeBytesOver64WithinBoundsInWholeClusters) {
  struct Case {
    uint64_t clusters, cluster_size, expected;
  };
  const Case cases[] = {
      {262144, 4096, 8388608},          // 1 GiB: 16 MiB clamped to 8 MiB
      {2560, 4096, 262144},             // 10 MiB: 160 KiB raised to 256 KiB
      {256, 65536, 262144},             // 16 MiB of 64 KiB clusters
      {320, 65536, 327680},             // 20 MiB: 320 KiB, five clusters
      {1000, 65536, 1048576},           // 62.5 MiB / 64 = 1,000,000 bytes up to 16 clusters
      {uint64_t(1) << 40, 4096, 8388608},  // bytes past 2^64 are clamped
  };
  for (const auto& c : cases)
    EXPECT_EQ(journal_file_size(c.clusters, c.cluster_size), c.expected)
        << c.clusters << " x " << c.cluster_size;
}

si::StandardInformation times_of(const FileRecord& r) {
  const auto [start, end] = ok(standard_information_range(r));
  return ok(si::StandardInformation::parse(std::span(r.data).subspan(start, end - start)));
}

TEST(TimePatches, TouchAndChangeTime) {
  auto m = ntfs_test::open_fixture(kVolume);
  REQUIRE_VOLUME(m);
  const auto before = ok(m->volume->read_record(kHello));
  const auto old = times_of(before);

  auto touched = before;
  ASSERT_TRUE(touch_directory(touched, kTime));
  auto t = times_of(touched);
  EXPECT_EQ(t.created, old.created);
  EXPECT_EQ(t.modified, kTime);
  EXPECT_EQ(t.mft_changed, kTime);
  EXPECT_EQ(t.accessed, kTime);
  EXPECT_EQ(t.attributes, old.attributes);

  auto changed = before;
  ASSERT_TRUE(patch_change_time(changed, kTime));
  t = times_of(changed);
  EXPECT_EQ(t.created, old.created);
  EXPECT_EQ(t.modified, old.modified);
  EXPECT_EQ(t.mft_changed, kTime);
  EXPECT_EQ(t.accessed, old.accessed);
}

TEST(TimePatches, DamagedStandardInformation) {
  using attribute::build_non_resident;
  using attribute::build_resident;
  const auto si_type = attribute::kTypeStandardInformation;
  struct Case {
    const char* what;
    std::vector<std::vector<uint8_t>> attributes;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"missing", {}, kNoStandardInformation},
      {"non-resident",
       {ok(build_non_resident(si_type, "", 0, std::vector{ntfs_test::SyntheticVolume::run(100, 1)},
                              {4096, 72, 72}))},
       attribute::kExpectedResident},
      {"short", {ok(build_resident(si_type, "", std::vector<uint8_t>(24), 0, false))},
       bytes::kFieldOutOfBounds},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = ok(FileRecord::create(1024, 30, 1, false, c.attributes));
    const auto image = r.data;
    EXPECT_TRUE(is_error(Result<void>(touch_directory(r, kTime)), ErrorKind::Corrupt, c.message));
    EXPECT_TRUE(is_error(Result<void>(patch_change_time(r, kTime)), ErrorKind::Corrupt, c.message));
    EXPECT_EQ(r.data, image);
  }
}

// What the whole listing would give: the first of the first 32 entries of
// records 24 and above whose security fits the kind.
std::optional<InheritedSecurity> listed_security(Volume& v, const FileRecord& parent, NodeKind kind) {
  size_t looked = 0;
  for (const auto& e : ok(v.list_directory(parent))) {
    if (e.record < kFirstUserRecord) continue;
    if (looked++ == kSecuritySiblings) break;
    if (auto id = ok(v.directory_security_id(kind, e.record))) return InheritedSecurity{*id, {}};
    const auto r = ok(v.read_record(e.record));
    if (r.is_directory() != (kind == NodeKind::Directory)) continue;
    if (auto sd = ok(r.find(kTypeSecurityDescriptor, "")))
      return InheritedSecurity{0, std::vector<uint8_t>(ok(sd->resident_value()).begin(),
                                                       ok(sd->resident_value()).end())};
  }
  return std::nullopt;
}

// Volumes of mkntfs and ntfs-3g keep descriptors in the items, no ids: a new
// item copies a neighbour's of its kind, else its parent's.
TEST(SecurityId, DescriptorCopiedWhereNoIdsAreKept) {
  for (const auto& name : {"geom-512-4k", "geom-4k-4k", "geom-64k"}) {
    SCOPED_TRACE(name);
    auto m = ntfs_test::open_fixture(name);
    REQUIRE_VOLUME(m);
    Volume& v = *m->volume;
    for (uint64_t directory : {kRootRecord, kMany}) {
      const auto parent = ok(v.read_record(directory));
      for (auto kind : {NodeKind::File, NodeKind::Directory}) {
        SCOPED_TRACE(testing::Message() << directory << " kind " << int(kind));
        EXPECT_TRUE(is_error(v.inherit_security_id(parent, kind), ErrorKind::Unsupported,
                             kNoSecurityToInherit));
        const auto got = v.inherit_security(parent, kind);
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(got->id, 0u);
        ASSERT_FALSE(got->descriptor.empty());
        auto expected = listed_security(v, parent, kind);
        if (!expected) {
          auto sd = ok(parent.find(kTypeSecurityDescriptor, ""));
          ASSERT_TRUE(sd);
          expected = InheritedSecurity{0, std::vector<uint8_t>(ok(sd->resident_value()).begin(),
                                                               ok(sd->resident_value()).end())};
        }
        EXPECT_EQ(got->descriptor, expected->descriptor);
      }
    }
  }
}

// A device that counts the reads that touch one byte range.
class CountingDevice : public ntfs_test::MemoryDevice {
 public:
  using MemoryDevice::MemoryDevice;
  uint64_t from = 0, to = 0, reads = 0;
  int32_t read(uint64_t offset, uint8_t* buffer, size_t length) override {
    if (offset < to && offset + length > from) ++reads;
    return MemoryDevice::read(offset, buffer, length);
  }
};

// A new item in a large directory looks at its first entries only: it reads
// a few of the directory's index blocks, not all of them.
TEST(SecurityId, LargeDirectoryIsNotListedWhole) {
  const auto image = ntfs_test::read_image("geom-512-512");
  if (image.empty()) GTEST_SKIP() << "fixture missing";
  auto cost = [&](auto&& op) {
    auto m = ntfs_test::mount(std::make_unique<CountingDevice>(image));
    EXPECT_TRUE(m);
    Volume& v = *m->volume;
    const auto many = ok(v.read_record(kMany));
    const auto index = ok(v.index_root(many));
    const auto& runs = index.allocation->non_resident()->runs;
    EXPECT_EQ(runs.size(), 1u);
    m->device->from = uint64_t(*runs[0].lcn) * v.cluster_size();
    m->device->to = m->device->from + runs[0].length * v.cluster_size();
    op(v, many);
    return m->device->reads;
  };
  const uint64_t listing = cost([](Volume& v, const FileRecord& d) { ok(v.list_directory(d)); });
  const uint64_t inherit = cost([](Volume& v, const FileRecord& d) {
    ok(v.inherit_security(d, NodeKind::File));
  });
  EXPECT_GT(listing, 8u);
  EXPECT_LT(inherit * 3, listing) << inherit << " block reads against " << listing;
}

TEST(SecurityId, RecordsThatGiveNone) {
  auto m = ntfs_test::open_fixture(kVolume);
  REQUIRE_VOLUME(m);
  Volume& v = *m->volume;
  // $Extend holds an id; the view indexes under it ($Quota is 24) lend none.
  EXPECT_EQ(ok(v.directory_security_id(NodeKind::Directory, 11)), 0x101u);
  EXPECT_FALSE(ok(v.directory_security_id(NodeKind::File, 11)));
  EXPECT_FALSE(ok(v.directory_security_id(NodeKind::File, 24)));
  EXPECT_FALSE(ok(v.directory_security_id(NodeKind::File, kHello)));
  EXPECT_FALSE(ok(v.directory_security_id(NodeKind::File, v.record_count() + 5)));
  const auto free = ok(v.find_free_record());
  EXPECT_FALSE(ok(v.directory_security_id(NodeKind::File, free.number)));
}

uint32_t security_id(Volume& v, uint64_t number) {
  const auto r = ok(v.read_record(number));
  const size_t value = ok(standard_information_range(r)).first;
  return bytes::load_u32(r.data.data() + value + si::kSecurityIdOffset);
}

// Once the scan of the records found no id of a kind, new items skip it
// until one inherits an id: the next scan finds that one.
TEST(SecurityId, ScanThatFoundNoneIsRepeatedOnceAnIdIsInherited) {
  auto m = ntfs_test::open_session<ntfs_test::MemoryDevice>("geom-4k-4k");
  REQUIRE_VOLUME(m);
  Volume& v = *m->volume;
  const uint64_t parent = ok(v.create(kRootRecord, "parent", NodeKind::Directory, kTime));
  const uint64_t first = ok(v.create(kRootRecord, "first", NodeKind::File, kTime));
  EXPECT_EQ(security_id(v, first), 0u);
  // The parent holds an id (as if a system that keeps ids had set it).
  constexpr uint32_t kId = 0x105;
  auto p = ok(v.read_record(parent));
  const size_t at = ok(standard_information_range(p)).first + si::kSecurityIdOffset;
  uint8_t id[4];
  bytes::store_u32(id, kId);
  ASSERT_TRUE(p.patch(at, at + 4, id));
  ASSERT_TRUE(v.write_record(p));
  const uint64_t inside = ok(v.create(parent, "inside", NodeKind::File, kTime));
  EXPECT_EQ(security_id(v, inside), kId);
  // The root lends no id of its own, and its first file entry holds none.
  const uint64_t second = ok(v.create(kRootRecord, "second", NodeKind::File, kTime));
  EXPECT_EQ(security_id(v, second), kId);
}

// The scan reads only records the bitmap marks in use: an id in a record
// marked free is passed over, the same id in one marked in use is found.
TEST(SecurityId, ScanReadsRecordsMarkedInUse) {
  auto m = ntfs_test::open_session<ntfs_test::MemoryDevice>("geom-4k-4k");
  REQUIRE_VOLUME(m);
  Volume& v = *m->volume;
  const uint64_t file = ok(v.create(kRootRecord, "lender", NodeKind::File, kTime));
  EXPECT_FALSE(ok(v.scan_security_id(NodeKind::File)));
  auto r = ok(v.read_record(file));
  const size_t at = ok(standard_information_range(r)).first + si::kSecurityIdOffset;
  uint8_t id[4];
  bytes::store_u32(id, 0x107);
  ASSERT_TRUE(r.patch(at, at + 4, id));
  ASSERT_TRUE(v.write_record(r));
  EXPECT_EQ(ok(v.scan_security_id(NodeKind::File)), 0x107u);
  ASSERT_TRUE(v.set_record_bit(file, false));
  EXPECT_FALSE(ok(v.scan_security_id(NodeKind::File)));
  EXPECT_FALSE(ok(v.scan_security_id(NodeKind::Directory)));
}

// What a new item inherits, kept between creates, is what it would inherit
// afresh, after any sequence of creates, renames (over items too, whose
// orphan names land in the root), removals and ids given to items: the same
// steps with the kept answers dropped before every create give every new
// item the same id and descriptor.
TEST(SecurityId, KeptAnswerIsTheFreshAnswer) {
  using Made = std::tuple<uint64_t, uint32_t, std::vector<uint8_t>>;
  auto run = [](bool fresh, unsigned seed) {
    std::vector<Made> made;
    auto m = ntfs_test::open_session<ntfs_test::MemoryDevice>("geom-4k-4k");
    if (!m) return made;
    Volume& v = *m->volume;
    auto create = [&](uint64_t dir, const std::string& name, NodeKind kind) -> std::optional<uint64_t> {
      if (fresh) v.cache.security.clear();
      auto number = v.create(dir, name, kind, kTime);
      if (!number) return std::nullopt;
      const auto r = ok(v.read_record(*number));
      const auto sd = ok(r.find(kTypeSecurityDescriptor, ""));
      std::vector<uint8_t> descriptor;
      if (sd) descriptor.assign(ok(sd->resident_value()).begin(), ok(sd->resident_value()).end());
      made.emplace_back(*number, security_id(v, *number), std::move(descriptor));
      return *number;
    };
    const uint64_t dirs[] = {kRootRecord, *create(kRootRecord, "d1", NodeKind::Directory),
                             *create(kRootRecord, "d2", NodeKind::Directory)};
    std::mt19937 rng(seed);
    auto pick = [&](size_t n) { return size_t(rng() % n); };
    auto name = [&] { return std::string(1, char('a' + pick(6))) + std::to_string(pick(4)); };
    for (int step = 0; step < 300; ++step) {
      const uint64_t dir = dirs[1 + pick(2)], other = dirs[pick(3)];
      const auto kind = pick(4) == 0 ? NodeKind::Directory : NodeKind::File;
      const size_t op = pick(6);
      const auto a = name(), b = name();
      if (op <= 2) {
        (void)create(pick(3) == 0 ? kRootRecord : dir, a, kind);
      } else if (op == 3) {
        (void)v.rename(dir, a, other, b, kTime);
      } else if (op == 4) {
        (void)v.remove(dir, a, kTime);
      } else {
        // An item takes an id, as if a system that keeps ids had set it.
        const auto listed = ok(v.list_directory(ok(v.read_record(dir))));
        if (listed.empty()) continue;
        auto r = ok(v.read_record(listed[pick(listed.size())].record));
        const size_t at = ok(standard_information_range(r)).first + si::kSecurityIdOffset;
        uint8_t id[4];
        bytes::store_u32(id, 0x100 + uint32_t(pick(8)));
        if (!r.patch(at, at + 4, id) || !v.write_record(r)) return std::vector<Made>{};
      }
    }
    return made;
  };
  for (unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    SCOPED_TRACE(seed);
    const auto kept = run(false, seed), fresh = run(true, seed);
    ASSERT_GT(fresh.size(), 40u);
    ASSERT_EQ(kept.size(), fresh.size());
    for (size_t i = 0; i < kept.size(); ++i) {
      ASSERT_EQ(std::get<0>(kept[i]), std::get<0>(fresh[i])) << "item " << i;
      EXPECT_EQ(std::get<1>(kept[i]), std::get<1>(fresh[i])) << "item " << i;
      EXPECT_EQ(std::get<2>(kept[i]), std::get<2>(fresh[i])) << "item " << i;
    }
  }
}

TEST(NewRecord, FileAndDirectory) {
  auto m = ntfs_test::open_fixture(kVolume);
  REQUIRE_VOLUME(m);
  Volume& v = *m->volume;
  const auto root = ok(v.read_record(kRootRecord));
  for (auto kind : {NodeKind::File, NodeKind::Directory}) {
    SCOPED_TRACE(int(kind));
    const bool directory = kind == NodeKind::Directory;
    const auto made = ok(build_new_record(root, FreeRecord{40, 7}, u"새 파일", kind, {0x105, {}},
                                          kTime, v.record_size()));
    const FileRecord& r = made.record;
    EXPECT_EQ(r.number, 40u);
    EXPECT_EQ(r.sequence(), 7u);
    EXPECT_TRUE(r.is_in_use());
    EXPECT_EQ(r.is_directory(), directory);
    EXPECT_EQ(r.link_count(), 1u);
    std::vector<std::pair<uint32_t, uint16_t>> order;
    auto it = r.attributes();
    while (auto next = it.next()) order.emplace_back((*next)->type_code, (*next)->id);
    const uint32_t third = directory ? attribute::kTypeIndexRoot : attribute::kTypeData;
    EXPECT_EQ(order, (std::vector<std::pair<uint32_t, uint16_t>>{
                         {attribute::kTypeStandardInformation, 0}, {attribute::kTypeFileName, 1}, {third, 2}}));
    const auto [start, end] = ok(standard_information_range(r));
    EXPECT_EQ(end - start, si::kBuiltSize);
    EXPECT_EQ(bytes::load_u32(r.data.data() + start + si::kSecurityIdOffset), 0x105u);
    EXPECT_EQ(times_of(r).attributes, directory ? 0u : kAttributeArchive);
    const auto name = ok(v.first_file_name(r));
    EXPECT_EQ(name.name, u"새 파일");
    EXPECT_EQ(name.parent_reference(), root.reference());
    EXPECT_EQ(name.name_space, filename::kNamespacePosix);
    EXPECT_EQ(name.attributes, directory ? filename::kAttributeIndexDirectory : kAttributeArchive);
    EXPECT_EQ(bytes::load_u64(made.entry.data()), uint64_t(7) << 48 | 40);
    const std::vector<uint8_t> descriptor(40, 0x5D);
    const auto with_descriptor = ok(build_new_record(root, FreeRecord{40, 7}, u"x", kind, {0, descriptor},
                                                     kTime, v.record_size()));
    const auto sd = ok(with_descriptor.record.find(kTypeSecurityDescriptor, ""));
    ASSERT_TRUE(sd);
    EXPECT_EQ(sd->id, 2u);
    EXPECT_TRUE(std::ranges::equal(ok(sd->resident_value()), descriptor));
    EXPECT_EQ(ok(with_descriptor.record.find(third, directory ? "$I30" : ""))->id, 3u);
    if (directory) {
      EXPECT_TRUE(ok(v.is_directory_empty(r)));
      EXPECT_TRUE(ok(v.list_directory(r)).empty());
    }
  }
}

TEST(DirectoryEmpty, FixtureDirectories) {
  auto m = ntfs_test::open_fixture(kVolume);
  REQUIRE_VOLUME(m);
  EXPECT_FALSE(ok(m->volume->is_directory_empty(ok(m->volume->read_record(kRootRecord)))));
  EXPECT_FALSE(ok(m->volume->is_directory_empty(ok(m->volume->read_record(kMany)))));
}

bool record_bit(Volume& v, uint64_t n) {
  auto stream = ok(v.mft_bitmap_stream());
  uint8_t byte = 0;
  ok(v.read_stream(stream, n / 8, std::span(&byte, 1)));
  return (byte >> (n % 8)) & 1;
}

// The last link of a file with clusters: its record is free with the next
// sequence number (0 skipped), its bit clear, its clusters free at the commit.
TEST(FreeFileStorage, RecordBitAndClusters) {
  for (uint16_t stored : {uint16_t(3), uint16_t(0xFFFF)}) {
    SCOPED_TRACE(stored);
    auto m = ntfs_test::open_session<ntfs_test::MemoryDevice>(kVolume);
    REQUIRE_VOLUME(m);
    Volume& v = *m->volume;
    auto file = ok(v.read_record(kData));
    bytes::store_u16(file.data.data() + record::kSequenceOffset, stored);
    std::vector<allocator::Extent> extents;
    ASSERT_TRUE(v.record_extents(file, extents));
    ASSERT_FALSE(extents.empty());
    ASSERT_TRUE(record_bit(v, kData));
    ASSERT_TRUE(v.free_file_storage(file));
    ASSERT_TRUE(v.mark_clean());

    auto after = ntfs_test::open_memory(m->device->image());
    ASSERT_TRUE(after);
    const auto freed = ok(after->volume->read_record(kData));
    EXPECT_FALSE(freed.is_in_use());
    EXPECT_EQ(freed.sequence(), stored == 0xFFFF ? 1 : stored + 1);
    EXPECT_FALSE(record_bit(*after->volume, kData));
    ASSERT_TRUE(after->volume->with_allocator([&](allocator::Allocator& a, const RunList&) -> Status {
      for (auto [first, length] : extents)
        for (uint64_t c = first; c < first + length; ++c) EXPECT_FALSE(a.is_used(c)) << c;
      return {};
    }));
  }
}

TEST(FreeFileStorage, RunOutsideTheVolume) {
  auto m = ntfs_test::open_session<ntfs_test::MemoryDevice>(kVolume);
  REQUIRE_VOLUME(m);
  Volume& v = *m->volume;
  const auto outside = ok(attribute::build_non_resident(
      attribute::kTypeData, "", 2, std::vector{ntfs_test::SyntheticVolume::run(v.cluster_count() - 1, 2)},
      {8192, 8192, 8192}));
  auto r = ok(FileRecord::create(v.record_size(), 40, 1, false, std::vector<std::vector<uint8_t>>{outside}));
  std::vector<allocator::Extent> extents;
  EXPECT_TRUE(is_error(Result<void>(v.record_extents(r, extents)), ErrorKind::Corrupt, kRunOutsideVolume));
  const auto before = ntfs_test::capture(v);
  EXPECT_TRUE(is_error(Result<void>(v.free_file_storage(r)), ErrorKind::Corrupt, kRunOutsideVolume));
  EXPECT_EQ(ntfs_test::capture(v), before);
}

}  // namespace
