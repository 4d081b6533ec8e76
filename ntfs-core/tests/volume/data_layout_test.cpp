// Run lists over extension records: cutting a run list into pieces per
// record, and a file grown over checkerboard free space until its runs need
// extension records, then more than 65 pieces (a non-resident attribute
// list), then shrunk back to one record. At each stage a fresh mount reads
// the file, $Bitmap holds exactly the clusters that runs own, and ntfs-3g,
// libfsntfs and sleuthkit accept the record and read the file.
#include <gtest/gtest.h>

#include "cluster_owners.h"
#include "data_model.h"
#include "fixture.h"
#include "ntfs_tools.h"
#include "volume_access.h"
#include "volume_state.h"
#include "writable_volume.h"

namespace {

using namespace ntfs_core;
using namespace ntfs_core::volume;
using ntfs_test::is_error;
using runlist::Run;

RunList singletons(size_t count, uint64_t first_lcn, uint64_t stride) {
  RunList runs;
  for (size_t i = 0; i < count; ++i) runs.push_back({int64_t(first_lcn + i * stride), i, 1});
  return runs;
}

TEST(EncodePerRecord, CutsGreedily) {
  // Runs of one cluster two apart encode in 3 bytes (4 for the first).
  const RunList runs = singletons(100, 1000, 2);
  struct Case {
    const char* what;
    RunList runs;
    size_t first, other;
    Result<RunPieces> expected;
  };
  const std::vector<Case> cases = {
      {"empty list", {}, 0, 0, RunPieces{{0, 0}}},
      {"all in the first", runs, 400, 400, RunPieces{{0, 100}}},
      // 4 + 3 x 19 + 1 = 62 bytes hold 20 runs in 64; 4 + 3 x 28 + 1 = 89 hold 29 in 90.
      {"first then others", runs, 64, 90, RunPieces{{0, 20}, {20, 49}, {49, 78}, {78, 100}}},
      {"first room too small", runs, 3, 90, unsupported(record::kRecordFull)},
      {"other room too small", runs, 64, 4, unsupported(record::kRecordFull)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(encode_per_record(c.runs, c.first, c.other), c.expected);
  }
}

// The $DATA list entries of a file and whether its list is non-resident.
struct ListShape {
  size_t data_entries = 0;
  bool has_list = false;
  bool non_resident = false;
};

ListShape list_shape(Volume& v, uint64_t number) {
  ListShape s;
  auto r = v.read_record(number);
  EXPECT_TRUE(r);
  auto list = r->find(attribute::kTypeAttributeList, "");
  EXPECT_TRUE(list);
  if (!*list) return s;
  s.has_list = true;
  s.non_resident = (*list)->is_non_resident;
  auto entries = v.attribute_list(**list);
  EXPECT_TRUE(entries) << entries.error().text();
  for (const auto& e : *entries) s.data_entries += e.type_code == attribute::kTypeData;
  return s;
}

std::string cksum_of(const std::vector<uint8_t>& bytes) {
  ntfs_test::TempImage file(bytes, ".bin");
  return ntfs_test::run_tool("cksum < " + file.path()).output;
}

// Marks the volume clean and checks the file on the image it leaves.
void check_stage(ntfs_test::Mounted<ntfs_test::MemoryDevice>& m, uint64_t number,
                 const std::vector<uint8_t>& expected, const std::vector<uint64_t>& baseline) {
  ASSERT_TRUE(m.volume->mark_clean());
  auto remounted = ntfs_test::open_memory(m.device->image());
  ASSERT_TRUE(remounted);
  auto got = ntfs_test::read_contents(*remounted->volume, number);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_TRUE(*got == expected) << "the engine reads " << got->size() << " bytes";
  auto wrong = ntfs_test::bitmap_mismatches(*remounted->volume);
  ASSERT_TRUE(wrong) << wrong.error().text();
  EXPECT_EQ(*wrong, baseline);
  if (!ntfs_test::ntfs_tools_present()) return;

  ntfs_test::TempImage image(m.device->image());
  const std::string n = std::to_string(number);
  const std::string want = cksum_of(expected);
  EXPECT_EQ(ntfs_test::run_tool("ntfscat -i " + n + " " + image.path() + " | cksum").output, want);
  auto fix = ntfs_test::run_tool("ntfsfix -n " + image.path());
  EXPECT_EQ(fix.status, 0) << fix.output;
  if (ntfs_test::on_path("fsntfsinfo")) {
    auto info = ntfs_test::run_tool("fsntfsinfo -E " + n + " " + image.path());
    EXPECT_EQ(info.status, 0) << info.output;
    EXPECT_NE(info.output.find("Data size\t\t\t: " + std::to_string(expected.size()) + " bytes"), std::string::npos)
        << info.output;
  } else if (ntfs_test::running_under_ci()) {
    ADD_FAILURE() << "fsntfsinfo missing";
  }
  if (ntfs_test::on_path("istat")) {
    auto stat = ntfs_test::run_tool("istat -f ntfs " + image.path() + " " + n);
    EXPECT_EQ(stat.status, 0) << stat.output;
    EXPECT_NE(stat.output.find("size: " + std::to_string(expected.size())), std::string::npos)
        << stat.output;
    EXPECT_EQ(ntfs_test::run_tool("icat -f ntfs " + image.path() + " " + n + " | cksum").output, want);
  } else if (ntfs_test::running_under_ci()) {
    ADD_FAILURE() << "sleuthkit missing";
  }
}

TEST(Checkerboard, GrowIntoExtensionRecordsAndBack) {
  constexpr const char* kVolume = "checkerboard";
  const auto image = ntfs_test::read_image(kVolume);
  if (image.empty()) {
    if (ntfs_test::running_under_ci()) FAIL() << "fixture missing";
    GTEST_SKIP() << "fixture missing";
  }
  auto mounted = ntfs_test::open_memory(image);
  ASSERT_TRUE(mounted);
  auto& m = *mounted;
  Volume& v = *m.volume;
  ASSERT_TRUE(ntfs_test::enable_for_writing(v, true));
  const auto manifest = ntfs_test::load_manifest(kVolume);
  const uint64_t grow = manifest.find("grow")->mft;
  const uint64_t ballast = manifest.find("ballast")->mft;
  const uint64_t cs = v.cluster_size();
  auto baseline = ntfs_test::bitmap_mismatches(v);
  ASSERT_TRUE(baseline);

  // The ballast takes every free run longer than one cluster outside the
  // zone (the allocator serves the longest runs first), leaving singles.
  uint64_t long_runs = 0, singles = 0;
  const auto zone = v.mft_zone();
  ASSERT_TRUE(v.with_allocator([&](allocator::Allocator& a, const RunList&) -> Status {
    for (const auto& [first, length] :
         allocator::collect_free_runs(a.bitmap(), {{{0, a.total()}, {a.total(), a.total()}}},
                                      zone.first, zone.second))
      (length > 1 ? long_runs : singles) += length;
    return {};
  }));
  ASSERT_GT(singles, 20000u);
  ASSERT_TRUE(ntfs_test::run_changing(v, [&] { return v.set_size(ballast, long_runs * cs, 1); }));

  std::vector<uint8_t> expected;
  auto append = [&](uint64_t clusters, uint64_t seed) {
    const auto bytes = ntfs_test::op_bytes(seed, clusters * cs - 100);
    auto r = ntfs_test::run_changing(
        v, [&] { return v.write_file(grow, expected.size(), bytes, 2); });
    ASSERT_TRUE(r) << r.error().text();
    expected.insert(expected.end(), bytes.begin(), bytes.end());
  };

  // Stage 1: extension records under a resident list.
  append(1500, 1);
  auto shape = list_shape(v, grow);
  EXPECT_TRUE(shape.has_list);
  EXPECT_FALSE(shape.non_resident);
  EXPECT_GE(shape.data_entries, 4u);
  check_stage(m, grow, expected, *baseline);
  if (HasFatalFailure()) return;

  // Stage 2: more than 65 pieces, the list in clusters of its own.
  append(19800, 2);
  shape = list_shape(v, grow);
  EXPECT_TRUE(shape.non_resident);
  EXPECT_GT(shape.data_entries, 65u);
  check_stage(m, grow, expected, *baseline);
  if (HasFatalFailure()) return;

  // Stage 3: one piece again; the list and the extension records go.
  auto view = v.view(*v.read_record(grow));
  ASSERT_TRUE(view);
  std::vector<uint64_t> extensions;
  for (const auto& e : *view->list())
    if (e.record() != grow) extensions.push_back(e.record());
  ASSERT_TRUE(ntfs_test::run_changing(v, [&] { return v.set_size(grow, 3000, 3); }));
  expected.resize(3000);
  shape = list_shape(v, grow);
  EXPECT_FALSE(shape.has_list);
  for (uint64_t n : extensions) {
    auto r = v.read_record(n);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->is_in_use()) << "extension record " << n;
  }
  check_stage(m, grow, expected, *baseline);
  // Freed records are handed out again.
  auto free = v.find_free_record();
  ASSERT_TRUE(free);
  EXPECT_LE(free->number, *std::min_element(extensions.begin(), extensions.end()));
}

}  // namespace
