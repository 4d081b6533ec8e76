// The consistency check: clean on every fixture volume as ntfs-3g made it,
// never a write, and each problem and finding shown on a patched image.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <sstream>

#include "base/bytes.h"
#include "fixture.h"
#include "memory_device.h"
#include "ntfs_tools.h"
#include "recording_device.h"
#include "format/attribute_list.h"
#include "format/attribute_type.h"
#include "format/index_node.h"
#include "volume/check/check.h"
#include "volume/core/volume.h"
#include "volume_access.h"
#include "volume_patch.h"
#include "writable_volume.h"

namespace {

using ntfs_test::describe;
using ntfs_test::first_leaf;
using ntfs_test::free_record;

using namespace ntfs_core;
using volume::Volume;
using volume::check::CheckReport;
using volume::check::RepairPlan;


using Recorded = ntfs_test::RecordingDevice<ntfs_test::MemoryDevice>;

// Checks `image` over a recording device: the report and plan, and no write.
Result<std::pair<CheckReport, RepairPlan>> check_image(std::vector<uint8_t> image) {
  // The recorder is in place before the mount, so a write made while mounting counts against the
  // check too.
  auto device = std::make_unique<Recorded>(
      std::make_unique<ntfs_test::MemoryDevice>(std::move(image)), true);
  // An image that cannot be mounted comes back as an error, not as a test failure. The random-flip
  // test depends on this, since a flipped bit may already stop the mount.
  auto m = NTFS_TRY(ntfs_test::mount(std::move(device)));
  auto result = m.volume->check();
  // This runs before the result is looked at, so a check that ends in an error is held to the same
  // rule of not writing.
  EXPECT_TRUE(m.device->events().empty()) << "the check wrote";
  return result;
}

class CleanFixture : public ::testing::TestWithParam<std::string> {};

TEST_P(CleanFixture, CheckIsClean) {
  auto image = ntfs_test::read_image(GetParam());
  ASSERT_FALSE(image.empty());
  auto result = check_image(image);
  ASSERT_TRUE(result) << result.error().text();
  const auto& [report, plan] = *result;
  EXPECT_TRUE(report.is_clean()) << describe(report);
  // A check that walked nothing would also report a clean volume, so the counters must show that
  // directories and entries were really visited.
  EXPECT_GT(report.directories, 0u);
  EXPECT_GT(report.file_entries, 0u);
}

// With the journal file that ntfscp adds, as every write test starts.
TEST_P(CleanFixture, CheckIsCleanWithJournalFile) {
  // The reference points into a cache shared by the tests. check_image takes its image by value,
  // so the cached bytes stay as they were made.
  const auto& image = ntfs_test::journaled_image(GetParam());
  if (image.empty()) {
    if (ntfs_test::running_under_ci()) FAIL() << "ntfs-3g tools missing";
    GTEST_SKIP() << "ntfs-3g tools missing";
  }
  auto result = check_image(image);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(result->first.is_clean()) << describe(result->first);
}

INSTANTIATE_TEST_SUITE_P(Volumes, CleanFixture, ::testing::ValuesIn(ntfs_test::fixture_names()),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so
                           // "geom-512-4k" becomes "geom_512_4k". The cast matters because isalnum
                           // is undefined for a negative char.
                           std::string n = info.param;
                           for (auto& c : n)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

// ---- Patched images: each problem and each finding ----

using ntfs_test::VolumePatch;
using record::FileRecord;
namespace chk = volume::check;

// The expected texts below spell these record numbers out as "66" and "72", so a fixture made with
// other numbers needs both places changed.
constexpr uint64_t kDataBin = 66;  // geom-512-4k: data.bin, 12,000 bytes in the root
constexpr uint64_t kHello = 64;
constexpr uint64_t kMany = 72;     // 300 files, root over leaf blocks

std::string problem(const char* pattern, std::initializer_list<std::string> args) {
  return chk::format_problem(pattern, args);
}
std::string corrupt_text(const char* message) { return Error::corrupt(message).text(); }

// Runs the check on the patched image. An error is recorded as a failure and an empty report
// returned, so the caller goes on; an empty report looks clean, but the test has failed by then.
std::pair<CheckReport, RepairPlan> checked(const VolumePatch& p) {
  auto result = check_image(p.view().device->image());
  EXPECT_TRUE(result) << result.error().text();
  return result ? std::move(*result) : std::pair<CheckReport, RepairPlan>{};
}

VolumePatch geom() {
  auto image = ntfs_test::read_image("geom-512-4k");
  EXPECT_FALSE(image.empty());
  return VolumePatch(std::move(image));
}

// The record must hold an unnamed, non-resident data attribute with at least one run. The run is
// returned by value, so a caller can alter it without touching the record.
runlist::Run first_run(const FileRecord& r) {
  auto data = r.find(attribute::kTypeData, "");
  EXPECT_TRUE(data && *data && (*data)->is_non_resident);
  return (*data)->non_resident()->runs.front();
}


// `source` copied to record `n`, in use, its bit set; `base` makes it an
// extension record of that reference.
void copy_record(VolumePatch& p, uint64_t source, uint64_t n, std::optional<uint64_t> base) {
  // The number is changed both in the object and in the record's own header, so that the copy
  // agrees with its new place. The runlist is copied as it is: without `base` the copy is a second
  // owner of the source's clusters.
  auto r = p.record(source);
  r.number = n;
  bytes::store_u32(r.data.data() + record::kRecordNumberOffset, uint32_t(n));
  if (base) r.make_extension(*base);
  p.put_record(r);
  p.set_record_bit(n, true);
}

// Replaces the runs of the unnamed data attribute but keeps its three sizes, so a patch changes
// where the data lies and not how long it claims to be. The rebuilt attribute may differ in
// length; the range handed to replace_attribute is that of the old one.
void set_runs(VolumePatch& p, uint64_t n, std::vector<runlist::Run> runs) {
  auto r = p.record(n);
  auto data = **r.find(attribute::kTypeData, "");
  auto nr = *data.non_resident();
  auto rebuilt = data.with_runs(runs, {nr.allocated_size, nr.data_size, nr.initialized_size});
  ASSERT_TRUE(rebuilt) << rebuilt.error().text();
  ASSERT_TRUE(r.replace_attribute(data.offset, data.offset + data.bytes.size(), *rebuilt));
  p.put_record(r);
}

// The node of a block: header fields and the first entry.
struct Node {
  // Held by reference, so writes through at() change the caller's block. The offset from first()
  // counts from the node header, not from the start of the block: an entry lies at at() + first().
  std::vector<uint8_t>& block;
  uint8_t* at() { return block.data() + index::kBlockNodeOffset; }
  uint32_t first() { return bytes::load_u32(at() + index::kNodeFirstEntryOffset); }
};


// Fills a whole zero byte of $Bitmap, which marks eight neighbouring free clusters as used with no
// file owning them. With byte 100 the plan must hold the single run {800, 8}, not eight runs of
// one.
TEST(CheckPatched, LeakedClustersAreListedAsOneRun) {
  auto p = geom();
  auto bitmap = p.attribute_bytes(6, attribute::kTypeData, "");
  uint64_t byte = 0;
  // Looks at the bits of the first 4,096 clusters and keeps the last byte that is zero. 0 doubles
  // as "none found", which the assertion below rules out.
  for (uint64_t b = 0; b < 4096 / 8; ++b)
    if (bitmap[b] == 0) byte = b;
  ASSERT_NE(byte, 0u);
  const uint8_t all = 0xFF;
  p.put_attribute_bytes(6, attribute::kTypeData, "", byte, std::span(&all, 1));
  auto [report, plan] = checked(p);
  EXPECT_TRUE(report.problems.empty()) << describe(report);
  EXPECT_EQ(report.leaked_clusters, 8u);
  EXPECT_EQ(plan.leaked_runs, (std::vector<std::pair<uint64_t, uint64_t>>{{byte * 8, 8}}));
}

// $Bitmap grown by 64 MiB past what the volume's clusters need, its tail in
// 1 MiB runs laid over the same clusters again and again: the check reads
// only the bytes that cover the clusters, so it reads a few MiB in all where
// reading the whole stream would read 64 MiB more.
TEST(CheckPatched, BitmapLongerThanTheVolumeIsReadOnlyAsFarAsItsClusters) {
  auto p = geom();
  auto r = p.record(6);
  auto data = **r.find(attribute::kTypeData, "");
  auto nr = *data.non_resident();
  // VCNs count from 0, so highest_vcn + 1 is the number of allocated clusters and the division
  // gives the cluster size. With 4,096-byte clusters a run of 1 MiB is 256 clusters long.
  const uint64_t cs = nr.allocated_size / (nr.highest_vcn + 1), per_run = (1 << 20) / cs;
  // The added runs start at cluster 1 or 2, so the last cluster they touch is per_run + 1. It must
  // lie inside the volume, or the test would be about runs pointing outside.
  ASSERT_LT(per_run + 2, p.view().volume->cluster_count());
  auto runs = nr.runs;
  // Each run takes up the VCN where the last one ended, so the stream has no gap. The starts
  // alternate between 1 and 2, so two added runs in a row never begin at the same cluster.
  for (int i = 0; i < 64; ++i)
    runs.push_back({int64_t(1 + i % 2), runs.back().vcn + runs.back().length, per_run});
  const uint64_t grown = (runs.back().vcn + runs.back().length) * cs;
  // The initialized size has to grow as well: bytes past it read as zeros without touching the
  // device, and the byte count below would then prove nothing.
  auto rebuilt = data.with_runs(runs, {grown, grown, grown});
  ASSERT_TRUE(rebuilt) << rebuilt.error().text();
  ASSERT_TRUE(r.replace_attribute(data.offset, data.offset + data.bytes.size(), *rebuilt));
  p.put_record(r);

  // Mounted here and not through check_image, because the test needs the device's read counter.
  auto device = std::make_unique<Recorded>(
      std::make_unique<ntfs_test::MemoryDevice>(p.view().device->image()), true);
  auto m = ntfs_test::mount(std::move(device));
  ASSERT_TRUE(m) << m.error().text();
  // Taken after the mount, so that only what the check itself reads is counted.
  const uint64_t before = m->device->bytes_read();
  auto result = m->volume->check();
  ASSERT_TRUE(result) << result.error().text();
  // The limit is 16 MiB, a quarter of the 64 MiB that were added, so reading the whole stream
  // cannot pass. The report is not compared, as the overlapping runs are a problem of their own.
  EXPECT_LT(m->device->bytes_read() - before, uint64_t(16) << 20);
}

// Each case patches a fresh volume and returns the exact list of problems it must cause. The
// comparison covers the order and any extra problem, but not the findings, which a patch may cause
// as well.
TEST(CheckPatched, ProblemsOfOneRecord) {
  struct Case {
    const char* what;
    std::function<std::vector<std::string>(VolumePatch&)> patch;
  };
  const std::vector<Case> cases = {
      {"a cluster of a file marked free",
       [](VolumePatch& p) {
         p.set_cluster_bit(uint64_t(*first_run(p.record(kDataBin)).lcn), false);
         return std::vector{problem(chk::kUsesFreeClusters, {"66"})};
       }},
      {"an in-use record free in the record bitmap",
       [](VolumePatch& p) {
         p.set_record_bit(kDataBin, false);
         return std::vector{problem(chk::kFreeInMftBitmap, {"66"})};
       }},
      {"broken fix-ups",
       [](VolumePatch& p) {
         // Bytes 510 and 511 end the record's first 512-byte sector, where the update sequence
         // number is stored on disk. A different value there makes the record unreadable, which
         // gives two problems: the record itself, then the name in the root (record 5) that leads
         // to it.
         const uint8_t stamp[2] = {0x5A, 0xA5};
         p.put_record_bytes(kDataBin, 510, stamp);
         return std::vector{
             problem(chk::kUnreadableRecord, {"66", corrupt_text(record::kUpdateSequenceMismatch)}),
             problem(chk::kNameOfFreeRecord, {"5", "66"})};
       }},
      {"a record whose clusters another record holds",
       [](VolumePatch& p) {
         const uint64_t n = free_record(p);
         copy_record(p, kDataBin, n, std::nullopt);
         EXPECT_LT(n, kDataBin);  // the copy is walked first; the original shares
         return std::vector{problem(chk::kSharesClusters, {"66"})};
       }},
      {"a run past the volume's end",
       [](VolumePatch& p) {
         auto run = first_run(p.record(kDataBin));
         // Only the start moves and the length is kept. On a volume of 1,000 clusters a run of 3
         // would cover 999 to 1001, so it begins inside and ends outside.
         run.lcn = int64_t(p.view().volume->cluster_count() - 1);
         set_runs(p, kDataBin, {run});
         return std::vector{problem(chk::kPointsOutside, {"66"})};
       }},
      {"a damaged runlist",
       [](VolumePatch& p) {
         auto r = p.record(kDataBin);
         auto data = **r.find(attribute::kTypeData, "");
         // The stored offset counts from the start of the attribute, so the attribute's own offset
         // is added to find the place in the record.
         const size_t pairs = data.offset + bytes::load_u16(data.bytes.data() + attribute::kMappingPairsOffsetOffset);
         // The high four bits of this byte give the size of the cluster offset and the low four
         // that of the length. 9 bytes do not fit a 64-bit number.
         r.data[pairs] = 0x90;  // a 9-byte cluster offset
         p.put_record(r);
         return std::vector{problem(chk::kDamagedRunlist, {"66", corrupt_text(runlist::kRunlist)})};
       }},
      {"a damaged attribute length",
       [](VolumePatch& p) {
         auto r = p.record(kDataBin);
         auto data = **r.find(attribute::kTypeData, "");
         // 12 is less than the 16 bytes of the header that every attribute starts with, so no
         // valid attribute can have this length.
         bytes::store_u32(r.data.data() + data.offset + attribute::kLengthOffset, 12);
         p.put_record(r);
         return std::vector{problem(chk::kDamagedAttribute, {"66", corrupt_text(attribute::kAttributeLength)})};
       }},
      {"a name of a record no longer in use",
       [](VolumePatch& p) {
         auto r = p.record(kDataBin);
         // Only the flag in the record is cleared. Its bit in the record bitmap and the entry in
         // the root stay, so the entry now names a record that is not in use.
         r.data[record::kFlagsOffset] &= uint8_t(~record::kFlagInUse);
         p.put_record(r);
         return std::vector{problem(chk::kNameOfFreeRecord, {"5", "66"})};
       }},
      {"a name whose sequence number is old",
       [](VolumePatch& p) {
         auto r = p.record(kDataBin);
         // A file reference holds the record number and the sequence number. Raising the one in
         // the record leaves the directory entry with the old value, as if the record had been
         // reused for another file.
         bytes::store_u16(r.data.data() + record::kSequenceOffset, uint16_t(r.sequence() + 1));
         p.put_record(r);
         return std::vector{problem(chk::kStaleNameForRecord, {"5", "66"})};
       }},
      {"an index block free in the index bitmap",
       [](VolumePatch& p) {
         auto r = p.record(kMany);
         auto bitmap = **r.find(attribute::kTypeBitmap, "$I30");
         auto [start, end] = *bitmap.resident_range();
         // A leaf's VCN serves as its bit number because an index block and a cluster are both
         // taken as 4,096 bytes here, so the scaling cancels out. Block 10 would be bit 2 of byte
         // 1.
         const uint64_t block = first_leaf(p, kMany) * 4096 / 4096;
         r.data[start + block / 8] &= uint8_t(~(1u << (block % 8)));
         p.put_record(r);
         return std::vector{problem(chk::kDamagedIndex, {"72", corrupt_text(chk::kBlockFreeInIndexBitmap)})};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = geom();
    const auto expected = c.patch(p);
    auto [report, plan] = checked(p);
    EXPECT_EQ(report.problems, expected) << describe(report);
  }
}

TEST(CheckPatched, RenamedFileNameIsStaleAndMissing) {
  auto p = geom();
  auto r = p.record(kDataBin);
  auto name = **r.find(attribute::kTypeFileName, "");
  auto [start, end] = *name.resident_range();
  // Names are UTF-16, two bytes a character, so + 2 reaches the low byte of the second one. Only
  // the record's own name changes; the directory entry still says data.bin, which makes that entry
  // stale and the new name missing.
  r.data[start + filename::kNameOffset + 2] = 'x';  // "dxta.bin"
  p.put_record(r);
  auto [report, plan] = checked(p);
  EXPECT_TRUE(report.problems.empty()) << describe(report);
  EXPECT_EQ(report.stale_names, 1u);
  EXPECT_EQ(report.missing_names, 1u);
  ASSERT_EQ(plan.stale_names.size(), 1u);
  EXPECT_EQ(plan.stale_names[0].directory, 5u);
  EXPECT_EQ(plan.stale_names[0].name, u"data.bin");
  EXPECT_EQ(plan.stale_names[0].reference, r.reference());
  EXPECT_EQ(plan.missing_names, (std::vector<chk::MissingName>{{kDataBin, 5, u"dxta.bin"}}));
  // The stale entry still leads to the record, so it does not count as unreachable.
  EXPECT_TRUE(report.unreachable_records.empty());
}

TEST(CheckPatched, EmptiedLeafBlock) {
  auto p = geom();
  const uint64_t vcn = first_leaf(p, kMany);
  auto block = p.index_block(kMany, vcn);
  Node node{block};
  const uint32_t first = node.first();
  // The node is cut down to its end entry: 16 bytes with no key, flagged as the last. The index
  // length counts from the node header, hence first + 16.
  bytes::store_u32(node.at() + index::kNodeIndexLengthOffset, first + 16);
  uint8_t* end = node.at() + first;
  std::memset(end, 0, 16);
  bytes::store_u16(end + index::kEntryLengthOffset, 16);
  bytes::store_u16(end + index::kEntryFlagsOffset, index::kEntryLast);
  p.put_index_block(kMany, vcn, block);
  auto [report, plan] = checked(p);
  EXPECT_TRUE(report.problems.empty()) << describe(report);
  EXPECT_EQ(report.empty_leaf_blocks, 1u);
  EXPECT_EQ(plan.empty_leaf_blocks, (std::vector<chk::EmptyLeafBlock>{{kMany, vcn}}));
  // The names it held are no longer reachable: entry-000 onwards.
  ASSERT_FALSE(report.unreachable_records.empty());
  EXPECT_EQ(report.unreachable_records.front(), 73u);
  // The report counts these records as unreachable and not as missing names, yet the plan lists a
  // name to put back for each of them.
  EXPECT_EQ(report.missing_names, 0u);
  EXPECT_EQ(plan.missing_names.size(), report.unreachable_records.size());
}

TEST(CheckPatched, FreeRecordMarkedUsedAndOrphanExtension) {
  auto p = geom();
  // Only the bitmap bit is set for this one, and the record itself stays unused. The second search
  // starts one further on, so the two cases cannot land on the same record.
  const uint64_t free_one = free_record(p);
  p.set_record_bit(free_one, true);
  const uint64_t orphan = free_record(p, free_one + 1);
  // The copy claims record 64 as its base, but that file has no attribute list naming it, which is
  // what makes it an orphan. Its in-use flag comes with the copied bytes, so it is not counted as
  // a free record marked used.
  copy_record(p, kDataBin, orphan, p.record(kHello).reference());
  auto [report, plan] = checked(p);
  EXPECT_TRUE(report.problems.empty()) << describe(report);
  EXPECT_EQ(plan.free_records_marked_used, std::vector<uint64_t>{free_one});
  EXPECT_EQ(plan.orphan_extension_records, std::vector<uint64_t>{orphan});
  EXPECT_EQ(report.free_records_marked_used, 1u);
  EXPECT_EQ(report.orphan_extension_records, 1u);
  // The orphan's clusters are data.bin's: no clash, and none leaked.
  EXPECT_EQ(report.leaked_clusters, 0u);
}

TEST(CheckPatched, MirrorComparedOnlyOnACleanVolume) {
  auto p = geom();
  auto m = p.view();
  const uint64_t mirror = m.volume->boot().mftmirr_lcn * m.volume->cluster_size();
  // Flips one bit in byte 100 of the second mirrored record, with records of 1,024 bytes.
  p.image()[mirror + 1 * 1024 + 100] ^= 1;
  {
    auto [report, plan] = checked(p);
    EXPECT_EQ(report.problems, std::vector<std::string>{chk::kMirrorDiffers});
  }
  auto r = p.record(3);
  auto info = **r.find(attribute::kTypeVolumeInformation, "");
  // The flags of $VOLUME_INFORMATION start at byte 10 of its value, and bit 0 means dirty. The
  // altered mirror byte is still in place, so a clean report shows that the comparison was left
  // out.
  r.data[info.resident_range()->first + 10] |= 1;  // dirty
  p.put_record(r);
  auto [report, plan] = checked(p);
  EXPECT_TRUE(report.is_clean()) << describe(report);
}

// An exact copy of an entry is a duplicate. The same name for another file
// breaks the order; with an exact copy as well it is two files under one name.
TEST(CheckPatched, RepeatedEntryInALeafBlock) {
  struct Case {
    const char* what;
    bool same, other;
    const char* error;  // none: the duplicate is a finding
  };
  for (const auto& c : {Case{"an exact copy", true, false, nullptr},
                        Case{"another file", false, true, chk::kEntriesOutOfOrder},
                        Case{"both", true, true, chk::kTwoFilesUnderOneName}}) {
    SCOPED_TRACE(c.what);
    auto p = geom();
    const uint64_t vcn = first_leaf(p, kMany);
    auto block = p.index_block(kMany, vcn);
    Node node{block};
    const uint32_t first = node.first();
    const size_t length = bytes::load_u16(node.at() + first + index::kEntryLengthOffset);
    const std::vector<uint8_t> entry(node.at() + first, node.at() + first + length);
    auto other = entry;
    // An index entry starts with the file reference. Replacing it alone leaves the same name
    // pointing at another file.
    bytes::store_u64(other.data(), p.record(kDataBin).reference());
    // The span starts at the node header, so first + length is the place right after the original
    // entry.
    auto span = std::span(block).subspan(index::kBlockNodeOffset);
    if (c.other) {
      ASSERT_TRUE(*index::insert_into_node(span, first + length, other));
    }
    // Inserted second at the same offset, the exact copy pushes the other entry back. With both,
    // the block reads original, copy, other file.
    if (c.same) {
      ASSERT_TRUE(*index::insert_into_node(span, first + length, entry));
    }
    p.put_index_block(kMany, vcn, block);
    auto [report, plan] = checked(p);
    if (c.error) {
      EXPECT_EQ(report.problems,
                std::vector<std::string>{problem(chk::kDamagedIndex, {"72", corrupt_text(c.error)})});
    } else {
      EXPECT_TRUE(report.problems.empty()) << describe(report);
      EXPECT_EQ(report.duplicate_entries, 1u);
      EXPECT_EQ(plan.duplicate_directories, std::vector<uint64_t>{kMany});
      EXPECT_EQ(report.missing_names + report.stale_names + report.unreachable_records.size(), 0u);
    }
  }
}

// An extension record that a list names but that is no longer in use makes
// the list damaged (the repair must refuse), not merely a free record.
TEST(CheckPatched, ListNamingAFreeExtensionRecord) {
  auto image = ntfs_test::read_image("populated");
  ASSERT_FALSE(image.empty());
  VolumePatch p(std::move(image));
  const uint64_t file = p.find("hardlinks/a/original");
  auto m = p.view();
  auto view = m.volume->view(*m.volume->read_record(file));
  ASSERT_TRUE(view && view->list());
  uint64_t extension = 0;
  // Keeps the last record in the list that is not the file itself. 0 can stand for "none", as
  // record 0 is $MFT and never an extension of this file.
  for (const auto& e : *view->list())
    if (e.record() != file) extension = e.record();
  ASSERT_NE(extension, 0u);
  auto r = p.record(extension);
  r.data[record::kFlagsOffset] &= uint8_t(~record::kFlagInUse);
  p.put_record(r);
  auto [report, plan] = checked(p);
  ASSERT_FALSE(report.problems.empty());
  // Only the first problem is compared, because the damaged list may bring others after it.
  EXPECT_EQ(report.problems.front(),
            problem(chk::kDamagedAttributeList, {std::to_string(file), corrupt_text(volume::kListForeignRecord)}));
}

// A directory whose $INDEX_ROOT sits in an extension record, named by its
// attribute list (as other systems leave a directory with many long names):
// the check reads it through the list, as lookups do.
TEST(CheckPatched, IndexRootInAnExtensionRecord) {
  auto p = geom();
  const uint64_t dir = p.find("sub");
  const uint64_t n = free_record(p);
  auto base = p.record(dir);
  auto root = **base.find(attribute::kTypeIndexRoot, "$I30");
  auto extension = FileRecord::create(p.view().volume->record_size(), n, 1, false,
                                      std::vector<std::vector<uint8_t>>{root.bytes});
  ASSERT_TRUE(extension) << extension.error().text();
  extension->make_extension(base.reference());
  p.put_record(*extension);
  p.set_record_bit(n, true);

  // The root is taken out before the loop below walks the base, so the loop does not list it
  // there. Its entry is added last, pointing at the extension record.
  ASSERT_TRUE(base.replace_attribute(root.offset, root.offset + root.bytes.size(), {}));
  std::vector<uint8_t> list;
  auto it = base.attributes();
  while (auto a = it.next()) {
    // The remaining attributes are listed without a name, which suits a small directory whose only
    // named attribute was the index root.
    auto entry = attribute::build_list_entry((*a)->type_code, u"", 0, base.reference(), (*a)->id);
    list.insert(list.end(), entry.begin(), entry.end());
  }
  auto root_entry = attribute::build_list_entry(attribute::kTypeIndexRoot, u"$I30", 0,
                                                extension->reference(), root.id);
  list.insert(list.end(), root_entry.begin(), root_entry.end());
  auto list_attribute = attribute::build_resident(attribute::kTypeAttributeList, "", list,
                                                  *base.take_attribute_id(), false);
  ASSERT_TRUE(list_attribute);
  auto name = **base.find(attribute::kTypeFileName, "");
  // An empty range inserts without removing anything. Attributes are kept in ascending order of
  // type, so the list (0x20) goes in front of the file name (0x30).
  ASSERT_TRUE(base.replace_attribute(name.offset, name.offset, *list_attribute));
  p.put_record(base);

  // Shows that the patch did its work: the base no longer holds the root, and a lookup below the
  // directory still succeeds through the list.
  ASSERT_FALSE(*p.record(dir).find(attribute::kTypeIndexRoot, "$I30"));
  EXPECT_NE(p.find("sub/nested/deep.txt"), 0u);
  auto [report, plan] = checked(p);
  EXPECT_TRUE(report.is_clean()) << describe(report);
}

// The fixture script's fault patches give the findings and problems the
// check names.
TEST(CheckPatched, FixtureScriptFaults) {
  if (!ntfs_test::on_path("python3")) {
    if (ntfs_test::running_under_ci()) FAIL() << "python3 missing";
    GTEST_SKIP() << "python3 missing";
  }
  auto base = geom();
  const uint64_t record = free_record(base);
  const auto bitmap = base.attribute_bytes(6, attribute::kTypeData, "");
  // Walks down from the last cluster to the first clear bit, so the script marks a cluster that
  // was free. Cluster 1,000 is bit 0 of byte 125.
  uint64_t cluster = base.view().volume->cluster_count() - 1;
  while (cluster > 0 && (bitmap[cluster / 8] >> (cluster % 8)) & 1) --cluster;
  struct Case {
    std::string op;
    std::function<void(const CheckReport&)> expect;
  };
  const std::vector<Case> cases = {
      {"cluster-bit=" + std::to_string(cluster) + ":1",
       [](const CheckReport& r) { EXPECT_EQ(r.leaked_clusters, 1u) << describe(r); }},
      {"record-bit=" + std::to_string(record) + ":1",
       [](const CheckReport& r) { EXPECT_EQ(r.free_records_marked_used, 1u) << describe(r); }},
      {"rename=66",
       [](const CheckReport& r) {
         EXPECT_EQ(r.stale_names, 1u);
         EXPECT_EQ(r.missing_names, 1u);
       }},
      {"break-fixup=66",
       [](const CheckReport& r) {
         ASSERT_FALSE(r.problems.empty());
         EXPECT_EQ(r.problems.front(),
                   problem(chk::kUnreadableRecord, {"66", corrupt_text(record::kUpdateSequenceMismatch)}));
       }},
      {"mirror-byte=1100",
       [](const CheckReport& r) { EXPECT_EQ(r.problems, std::vector<std::string>{chk::kMirrorDiffers}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    // Each case writes the unpatched image to its own file, so the script's changes do not add up
    // from case to case.
    ntfs_test::TempImage file(base.image());
    auto out = ntfs_test::run_tool("python3 " + std::string(NTFS_TESTDATA_SOURCE) +
                                   "/patch-volume.py " + file.path() + " " + c.op);
    ASSERT_EQ(out.status, 0) << out.output;
    auto result = check_image(file.read());
    ASSERT_TRUE(result) << result.error().text();
    c.expect(result->first);
  }
}

// Bits flipped at random in $MFT and in a directory's index blocks: the check
// returns a report or an error, never crashes and never writes. The number of
// flipped images is NTFS_CHECK_FLIPS (default 40).
TEST(CheckCorrupted, FlippedBitsNeverCrashOrWrite) {
  const char* knob = std::getenv("NTFS_CHECK_FLIPS");
  // Text that is not a number counts as 0 rounds.
  const int rounds = knob ? std::atoi(knob) : 40;
  auto base = geom();
  auto m = base.view();
  std::vector<std::pair<uint64_t, uint64_t>> areas;  // device byte ranges
  // The runs are turned into device ranges, so that the flips below hit the bytes as stored,
  // before fix-ups are undone.
  auto mft = m.volume->map_runs(m.volume->mft()->runs, 0, m.volume->mft_size());
  ASSERT_TRUE(mft);
  for (const auto& piece : *mft) areas.emplace_back(*piece.device, piece.length);
  auto index = m.volume->index_root(*m.volume->read_record(kMany));
  auto blocks = m.volume->map_runs(index->allocation->non_resident()->runs, 0,
                                   index->allocation->size());
  ASSERT_TRUE(blocks);
  for (const auto& piece : *blocks) areas.emplace_back(*piece.device, piece.length);

  // The seed is fixed and the standard defines this generator's output. Taking remainders instead
  // of using a library distribution keeps the images the same on each platform, so a failing round
  // can be repeated.
  std::mt19937_64 random(20261216);
  size_t failed = 0, with_problems = 0;
  for (int round = 0; round < rounds; ++round) {
    // Each round starts from the unflipped image, so at most 8 bits differ from it.
    auto image = base.image();
    for (int flip = 0; flip < 8; ++flip) {
      // Areas are drawn with equal chance whatever their length, so a byte in a short area is hit
      // more often than one in a long area.
      const auto& [start, length] = areas[random() % areas.size()];
      image[start + random() % length] ^= uint8_t(1u << (random() % 8));
    }
    // The result is only counted. The no-write rule is tested inside check_image, and a crash
    // would end the whole run.
    auto result = check_image(std::move(image));
    if (!result) ++failed;
    else if (!result->first.is_clean()) ++with_problems;
  }
  std::printf("%d flipped images: %zu errors, %zu with findings\n", rounds, failed, with_problems);
}

TEST(CheckBits, CountStopsAtTheGivenBitOrTheEnd) {
  // Bits count from the lowest of each byte: 0 to 11 are set, 12 to 15 clear, then 16 and 23 set.
  // So 17 bits hold 8 + 4 + 1 = 13 and 24 hold 14; a count of 1000 stops at the end.
  const uint8_t bytes[] = {0xFF, 0x0F, 0x81};
  chk::Bits bits(bytes);
  EXPECT_EQ(bits.count(0), 0u);
  EXPECT_EQ(bits.count(3), 3u);
  EXPECT_EQ(bits.count(12), 12u);
  EXPECT_EQ(bits.count(17), 13u);
  EXPECT_EQ(bits.count(24), 14u);
  EXPECT_EQ(bits.count(1000), 14u);
  EXPECT_TRUE(bits.all(0, 12));
  // Bit 12 is the first clear one, so one bit more than in the line above is enough to fail.
  EXPECT_FALSE(bits.all(0, 13));
  EXPECT_FALSE(bits.all(20, 10));
}

}  // namespace
