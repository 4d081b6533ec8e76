// Random writes and size changes against an in-memory model on copies of
// every fixture geometry and of sparse files that ntfs-3g made (larger than
// the volume's free space): after every operation the engine reads each touched
// file back equal to the model; at every commit point the volume is marked
// clean and a fresh mount of the image, ntfscat, the cluster bitmap and our
// check agree.
//
// NTFS_DATA_OPS sets the operations per geometry (short by default; 10000 is
// the full run), NTFS_DATA_SEED the seed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "cluster_owners.h"
#include "data_model.h"
#include "fixture.h"
#include "ntfs_tools.h"
#include "volume_access.h"
#include "volume_patch.h"
#include "writable_volume.h"

namespace {

using namespace ntfs_core;
using namespace ntfs_core::volume;

uint64_t knob(const char* name, uint64_t fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::strtoull(value, nullptr, 10) : fallback;
}

constexpr const char* kSparseVolume = "sparse";

// The files of a fixture that the exerciser changes: on a geometry fixture
// its files (a few of the many small ones), on the sparse fixture the sparse
// files it holds in memory easily, and one plain file.
std::vector<ntfs_test::ModelFile> exercised_files(const ntfs_test::Manifest& manifest,
                                                  bool sparse) {
  std::vector<ntfs_test::ModelFile> out;
  for (const auto& row : manifest.rows) {
    if (row.kind != "file") continue;
    if (row.path.starts_with("many/") && row.path > "many/entry-005.txt") continue;
    if (sparse && !row.path.starts_with("small/") && row.path != "forty.bin") continue;
    out.push_back({row.mft, row.path, {}});
  }
  return out;
}

// The most bytes the model's files hold together: a third of the volume, or
// on the sparse fixture more than the volume, since holes take no place.
uint64_t budget(const Volume& v, bool sparse) {
  const uint64_t bytes = v.cluster_count() * v.cluster_size();
  return sparse ? 4 * bytes : bytes / 3;
}

// ntfscat's reading of every model file equals the model.
void check_with_ntfscat(const std::vector<uint8_t>& image, ntfs_test::DataModel& model) {
  ntfs_test::TempImage file(image);
  char dir[] = "/tmp/varnontfs-cat-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string script;
  for (const auto& f : model.files())
    script += "ntfscat -i " + std::to_string(f.record) + " " + file.path() + " > " + dir + "/" +
              std::to_string(f.record) + " || exit 1; ";
  auto r = ntfs_test::run_tool(script);
  EXPECT_EQ(r.status, 0) << r.output;
  for (const auto& f : model.files()) {
    const std::string path = std::string(dir) + "/" + std::to_string(f.record);
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(got == f.bytes) << f.path << ": ntfscat read " << got.size() << " bytes, model holds "
                                << f.bytes.size();
    unlink(path.c_str());
  }
  rmdir(dir);
}

class Exercise : public testing::TestWithParam<const char*> {};

TEST_P(Exercise, ModelAgreesAfterEveryOperationAndCommit) {
  auto m = ntfs_test::open_session<ntfs_test::MemoryDevice>(GetParam());
  REQUIRE_VOLUME(m);
  Volume& v = *m->volume;
  const bool tools = ntfs_test::ntfs_tools_present();
  if (!tools && ntfs_test::running_under_ci()) FAIL() << "ntfs-3g tools missing";

  const uint64_t ops = knob("NTFS_DATA_OPS", 300);
  const uint64_t seed = knob("NTFS_DATA_SEED", 20261216);
  SCOPED_TRACE("seed " + std::to_string(seed));
  auto baseline = ntfs_test::bitmap_mismatches(v);
  ASSERT_TRUE(baseline) << baseline.error().text();

  const bool sparse = std::string_view(GetParam()) == kSparseVolume;
  ntfs_test::DataModel model(v, exercised_files(ntfs_test::load_manifest(GetParam()), sparse),
                             budget(v, sparse));
  ASSERT_TRUE(model.load());
  std::mt19937_64 rng(seed);
  uint64_t now = 133000000000000000ull;
  uint64_t next_check = 1 + rng() % 64;
  unsigned no_space = 0;
  for (uint64_t i = 0; i < ops; ++i) {
    const auto op = model.random_op(rng);
    SCOPED_TRACE("operation " + std::to_string(i) + ": " + op.text());
    const auto before = model.files()[op.file].bytes.size();
    auto r = model.apply(op, ++now);
    if (!r) {
      ASSERT_EQ(r.error().kind(), ErrorKind::NoSpace) << r.error().text();
      ++no_space;
      ASSERT_EQ(model.files()[op.file].bytes.size(), before);
    } else {
      auto record = v.read_record(model.files()[op.file].record);
      ASSERT_TRUE(record);
      auto st = v.stat(*record);
      ASSERT_TRUE(st) << st.error().text();
      EXPECT_EQ(st->size, model.files()[op.file].bytes.size());
      EXPECT_EQ(st->modified, now);
      EXPECT_TRUE(st->attributes & 0x20);
    }
    auto same = model.check(op.file);
    ASSERT_TRUE(same) << same.error().text() << " (" << model.files()[op.file].path << ")";

    if (i + 1 != next_check && i + 1 != ops) continue;
    next_check = i + 2 + rng() % 128;
    ASSERT_TRUE(v.mark_clean());
    auto remounted = ntfs_test::open_memory(m->device->image());
    ASSERT_TRUE(remounted) << remounted.error().text();
    for (const auto& f : model.files()) {
      auto got = ntfs_test::read_contents(*remounted->volume, f.record);
      ASSERT_TRUE(got) << f.path << ": " << got.error().text();
      ASSERT_TRUE(*got == f.bytes) << f.path << " after remount";
    }
    auto wrong = ntfs_test::bitmap_mismatches(*remounted->volume);
    ASSERT_TRUE(wrong) << wrong.error().text();
    ASSERT_EQ(*wrong, *baseline);
    auto checked = remounted->volume->check();
    ASSERT_TRUE(checked) << checked.error().text();
    ASSERT_TRUE(checked->first.is_clean()) << ntfs_test::describe(checked->first);
    if (tools) check_with_ntfscat(m->device->image(), model);
    if (HasFatalFailure()) return;
  }
  // How many operations found the volume full: the rest changed it.
  RecordProperty("no_space", int(no_space));
  if (sparse) {
    // The sparse files are sparse still, unless their runs outgrew the record.
    int still = 0;
    for (const auto& f : model.files()) {
      auto r = v.read_record(f.record);
      ASSERT_TRUE(r);
      auto data = r->find(attribute::kTypeData, "");
      if (data && *data && ((*data)->flags & attribute::kFlagSparse)) ++still;
    }
    RecordProperty("still_sparse", still);
    EXPECT_GT(still, 0);
  }
  EXPECT_LT(no_space, ops / 2 + 1);
}

INSTANTIATE_TEST_SUITE_P(Geometries, Exercise,
                         ntfs_test::kGeometries, ntfs_test::geometry_name);
INSTANTIATE_TEST_SUITE_P(SparseFiles, Exercise, testing::Values(kSparseVolume),
                         ntfs_test::geometry_name);

}  // namespace
