// Sparse files on a volume much smaller than they are (made by ntfs-3g):
// their holes take no place, so they are found, read, checked and removed
// like any file; writes and size changes claim clusters only for what they
// write and keep the files sparse, as ntfs-3g, sleuthkit and our check read.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "cluster_owners.h"
#include "data_model.h"
#include "fixture.h"
#include "ntfs_tools.h"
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

// The record's unnamed $DATA flags and its $STANDARD_INFORMATION attributes.
std::pair<uint16_t, uint32_t> sparse_marks(Volume& v, uint64_t record) {
  auto r = v.read_record(record);
  EXPECT_TRUE(r);
  auto data = r->find(attribute::kTypeData, "");
  EXPECT_TRUE(data && *data);
  auto st = v.stat(*r);
  EXPECT_TRUE(st);
  return {(*data)->flags, st->attributes};
}

// ntfscat and sleuthkit's icat read each file as `files` holds it. icat
// refuses any run longer than the volume, a hole too (in the files ntfs-3g
// makes as in ours), so it reads only files no larger than the volume.
void peers_read(const std::vector<uint8_t>& image, const std::vector<ntfs_test::ModelFile>& files) {
  if (!ntfs_test::ntfs_tools_present() || !ntfs_test::on_path("icat")) {
    if (ntfs_test::running_under_ci()) FAIL() << "ntfs-3g tools or sleuthkit missing";
    return;
  }
  ntfs_test::TempImage file(image);
  const auto fix = ntfs_test::run_tool("ntfsfix -n " + file.path());
  EXPECT_EQ(fix.status, 0) << fix.output;
  for (const auto& f : files) {
    SCOPED_TRACE(f.path);
    ntfs_test::TempImage expected(f.bytes, ".bin");
    const auto want = ntfs_test::run_tool("cksum < " + expected.path()).output;
    const std::string n = std::to_string(f.record);
    EXPECT_EQ(ntfs_test::run_tool("ntfscat -i " + n + " " + file.path() + " | cksum").output, want);
    if (f.bytes.size() <= image.size()) {
      EXPECT_EQ(ntfs_test::run_tool("icat -f ntfs " + file.path() + " " + n + " | cksum").output, want);
    }
  }
}

using Op = ntfs_test::DataOp;

// One change, the clusters it takes (negative: gives back) and whether its
// file is sparse afterwards.
struct Step {
  Op op;
  int64_t claimed;
  bool sparse = true;
};

// Runs each step on the model and the volume, committed, and checks the
// clusters taken, the contents and the sparse marks; then the whole volume
// after the clean mark, as our check, ntfs-3g and sleuthkit see it.
void run_steps(Volume& v, ntfs_test::DataModel& model, std::span<const Step> steps,
               const std::vector<uint8_t>& image) {
  for (const auto& step : steps) {
    SCOPED_TRACE(step.op.text());
    const uint64_t before = *v.free_clusters();
    auto r = model.apply(step.op, kNow);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(v.commit());
    EXPECT_EQ(int64_t(before) - int64_t(*v.free_clusters()), step.claimed);
    ASSERT_TRUE(model.check(step.op.file));
    const auto [flags, attributes] = sparse_marks(v, model.files()[step.op.file].record);
    EXPECT_EQ(flags, step.sparse ? attribute::kFlagSparse : 0);
    EXPECT_EQ(attributes & 0xA00u, step.sparse ? 0x200u : 0u);
  }
  ASSERT_TRUE(v.mark_clean());
  auto remounted = ntfs_test::open_memory(image);
  ASSERT_TRUE(remounted);
  for (const auto& f : model.files()) {
    auto got = ntfs_test::read_contents(*remounted->volume, f.record);
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got == f.bytes) << f.path;
  }
  auto checked = remounted->volume->check();
  ASSERT_TRUE(checked) << checked.error().text();
  EXPECT_TRUE(checked->first.is_clean()) << ntfs_test::describe(checked->first);
  auto wrong = ntfs_test::bitmap_mismatches(*remounted->volume);
  ASSERT_TRUE(wrong);
  EXPECT_EQ(*wrong, std::vector<uint64_t>{});
  peers_read(image, model.files());
}

// forty.bin, a sparse file larger than the volume, mounted for writing under
// a model.
class FortyBin : public testing::Test {
 protected:
  void SetUp() override {
    auto mounted = ntfs_test::open_session<ntfs_test::MemoryDevice>(kVolume);
    REQUIRE_VOLUME(mounted);
    m = std::make_unique<ntfs_test::Mounted<ntfs_test::MemoryDevice>>(std::move(*mounted));
    row = manifest.find("forty.bin");
    ASSERT_NE(row, nullptr);
    model.emplace(*m->volume, std::vector<ntfs_test::ModelFile>{{row->mft, row->path, {}}}, UINT64_MAX);
    ASSERT_TRUE(model->load());
  }

  std::unique_ptr<ntfs_test::Mounted<ntfs_test::MemoryDevice>> m;
  const ntfs_test::Manifest manifest = ntfs_test::load_manifest(kVolume);
  const ntfs_test::ManifestRow* row = nullptr;
  std::optional<ntfs_test::DataModel> model;
};

TEST_F(FortyBin, WritesClaimOnlyTheClustersTheyReach) {
  Volume& v = *m->volume;
  const uint64_t cs = v.cluster_size();
  ASSERT_GT(row->size, *v.free_clusters() * cs);  // larger than the free space

  const Step steps[] = {
      {{Op::Write, 0, (10 << 20) + 7, 1, 1}, 1},              // one byte in a hole
      {{Op::Write, 0, (10 << 20) + 100, 3000, 2}, 0},         // inside that cluster
      {{Op::Write, 0, (12 << 20) - 10, 20, 3}, 2},            // across two holes
      {{Op::Write, 0, (20 << 20) + 4000, 200, 4}, 1},         // ntfs-3g's cluster and the next
      {{Op::Write, 0, 60 << 20, 1, 5}, 1},                    // past the end: a hole up to it
      {{Op::Write, 0, (30 << 20) + 5, 300000, 6}, 74},        // direct, both ends in holes
      {{Op::SetSize, 0, 100 << 20}, 0},                       // grows by a hole
      {{Op::SetSize, 0, (12 << 20) - 5}, -78},                // gives back what lies past the end
      {{Op::SetSize, 0, 0}, -2},
      {{Op::Write, 0, 5 << 20, 10, 7}, 1},
  };
  run_steps(v, *model, steps, m->device->image());
}

// A plain file grows as a plain one while the volume has the clusters for
// it; past that it becomes sparse and grows by a hole, so a file larger than
// the free space (a disk image made with truncate, then written into) works.
TEST(Sparse, PlainFilesGrownPastTheFreeSpaceGrowByAHole) {
  auto m = ntfs_test::open_session<ntfs_test::MemoryDevice>(kVolume);
  REQUIRE_VOLUME(m);
  Volume& v = *m->volume;
  const auto manifest = ntfs_test::load_manifest(kVolume);
  auto made = v.create(kRootRecord, "disk.img", NodeKind::File, kNow);
  ASSERT_TRUE(made);
  auto small = v.create(kRootRecord, "small.txt", NodeKind::File, kNow);
  ASSERT_TRUE(small);
  auto fits = v.create(kRootRecord, "fits.bin", NodeKind::File, kNow);
  ASSERT_TRUE(fits);
  ntfs_test::DataModel model(v,
                             {{manifest.find("small/plain.bin")->mft, "small/plain.bin", {}},
                              {*made, "disk.img", {}},
                              {*small, "small.txt", {}},
                              {*fits, "fits.bin", {}}},
                             UINT64_MAX);
  ASSERT_TRUE(model.load());

  const Step steps[] = {
      {{Op::SetSize, 3, 100000}, 25, false},              // room enough: plain
      {{Op::Write, 2, 0, 100, 1}, 0, false},              // resident
      {{Op::SetSize, 0, 64ull << 20}, 0},                 // non-resident, 18 clusters kept
      {{Op::Write, 0, 40ull << 20, 1, 2}, 1},
      {{Op::SetSize, 1, 40ull << 20}, 0},                 // resident and empty: no cluster
      {{Op::Write, 1, 20ull << 20, 1 << 20, 3}, 256},
      {{Op::Write, 2, 30ull << 20, 1, 4}, 2},             // its 100 bytes move to a cluster
      {{Op::SetSize, 0, 40000}, -9},                      // shrinking keeps it sparse
  };
  run_steps(v, model, steps, m->device->image());
}

// A sparse file written at every other cluster gets more runs than its base
// record holds: they spread over extension records and the file stays
// sparse, is written and resized there, and gives its clusters back.
TEST_F(FortyBin, RunsSpreadOverExtensionRecordsStaySparse) {
  Volume& v = *m->volume;
  const uint64_t cs = v.cluster_size();
  constexpr uint64_t kFrom = 1 << 20;
  constexpr int kWrites = 160;

  std::vector<Step> steps;
  for (int i = 0; i < kWrites; ++i)
    steps.push_back({{Op::Write, 0, kFrom + uint64_t(i) * 2 * cs + 3, 5, uint64_t(i)}, 1});
  run_steps(v, *model, steps, m->device->image());
  auto record = v.read_record(row->mft);
  ASSERT_TRUE(record);
  auto list = record->find(attribute::kTypeAttributeList, "");
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->has_value());

  const Step more[] = {
      {{Op::Write, 0, kFrom + 1, 3 * cs, 9}, 2},                    // across two holes
      // The second half goes, and forty.bin's own cluster at 20 MiB.
      {{Op::SetSize, 0, kFrom + uint64_t(kWrites) * cs}, -kWrites / 2 - 1},
      {{Op::SetSize, 0, 0}, -kWrites / 2 - 2},
  };
  run_steps(v, *model, more, m->device->image());
}

}  // namespace
