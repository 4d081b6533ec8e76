// Changes on a volume without a journal, which reach the device as they are
// made: a change that fails part-way leaves part of itself there, and no
// later change may be handed what that part holds. Memory is read again from
// the device, the volume stays marked for repair, and the repair makes it
// clean.
#include <gtest/gtest.h>

#include "data_model.h"
#include "fixture.h"
#include "powercut_device.h"
#include "volume_access.h"
#include "volume_patch.h"
#include "volume_state.h"
#include "writable_volume.h"

namespace {

using namespace ntfs_core;
using namespace ntfs_core::volume;
using ntfs_test::is_error;

constexpr uint64_t kNow = 133444555666777888ull;
constexpr int32_t kEio = 5;

uint64_t ok_create(Volume& v, uint64_t parent, const std::string& name, NodeKind kind) {
  auto made = v.create(parent, name, kind, kNow);
  EXPECT_TRUE(made) << name << ": " << made.error().text();
  return made ? *made : 0;
}

// The check of a volume as its device holds it, after a fresh mount.
check::CheckReport check_image(const std::vector<uint8_t>& image) {
  auto m = ntfs_test::open_memory(image);
  EXPECT_TRUE(m);
  if (!m) return {};
  auto checked = m->volume->check();
  EXPECT_TRUE(checked) << checked.error().text();
  return checked ? checked->first : check::CheckReport{};
}

// At the next mount the volume asks for a repair, and the repair leaves it clean.
void next_mount_repairs(const std::vector<uint8_t>& image) {
  auto m = ntfs_test::open_memory(image);
  ASSERT_TRUE(m);
  Volume& v = *m->volume;
  auto recovered = v.recover();
  ASSERT_FALSE(recovered);
  EXPECT_NE(recovered.error().text().find("needs repair"), std::string::npos) << recovered.error().text();
  auto repaired = v.repair();
  ASSERT_TRUE(repaired) << repaired.error().text();
  auto checked = v.check();
  ASSERT_TRUE(checked);
  EXPECT_TRUE(checked->first.is_clean()) << ntfs_test::describe(checked->first);
  EXPECT_TRUE(v.check_writable(false));
}

// A create that grows $MFT (on the device at once) and then finds no cluster
// for its directory's first index block fails: the grown $MFT stays, and its
// clusters are not handed to the write that follows.
TEST(NoJournal, FailedCreateKeepsTheGrownMftsClusters) {
  auto image = ntfs_test::fresh_image(64ull << 20, 0);
  if (image.empty()) {
    if (ntfs_test::running_under_ci()) FAIL() << "mkntfs missing";
    GTEST_SKIP() << "mkntfs missing";
  }
  auto m = ntfs_test::open_memory(image);
  ASSERT_TRUE(m);
  Volume& v = *m->volume;
  ASSERT_TRUE(v.enable_writes());
  const uint64_t cs = v.cluster_size();

  // A directory whose root holds one long name: the next one needs a block.
  const uint64_t dir = ok_create(v, kRootRecord, "d", NodeKind::Directory);
  ok_create(v, dir, std::string(250, 'a'), NodeKind::File);
  const uint64_t victim = ok_create(v, kRootRecord, "victim", NodeKind::File);
  const uint64_t filler = ok_create(v, kRootRecord, "filler", NodeKind::File);
  // Every free record taken, then every cluster but one $MFT growth's worth.
  for (int i = 0; v.find_free_record(); ++i) ok_create(v, kRootRecord, "r" + std::to_string(i), NodeKind::File);
  const uint64_t growth = kMftGrowthBytes / cs;
  const uint64_t free = *v.free_clusters();
  ASSERT_GT(free, growth);
  ASSERT_TRUE(v.set_size(filler, (free - growth) * cs, kNow));
  ASSERT_EQ(*v.free_clusters(), growth);
  ASSERT_TRUE(v.mark_clean());
  const uint64_t records = v.record_count();

  auto failed = v.create(dir, std::string(250, 'b'), NodeKind::File, kNow);
  ASSERT_TRUE(is_error(failed, ErrorKind::NoSpace)) << (failed ? "created" : failed.error().text());
  // The growth is on the device, and memory knows it.
  EXPECT_EQ(v.record_count(), records + kMftGrowthBytes / v.record_size());
  EXPECT_EQ(*v.free_clusters(), 0u);

  const auto data = ntfs_test::op_bytes(1, 262144);
  EXPECT_TRUE(is_error(v.write_file(victim, 0, data, kNow), ErrorKind::NoSpace));
  // A new record comes from the grown $MFT; its name still finds no cluster.
  EXPECT_TRUE(is_error(v.create(dir, std::string(250, 'c'), NodeKind::File, kNow), ErrorKind::NoSpace));
  EXPECT_TRUE(is_error(v.mark_clean(), ErrorKind::NotSafeToWrite, kPartialChangeNeedsRepair));
  auto info = v.volume_information();
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->flags & kVolumeDirty);

  const auto report = check_image(m->device->image());
  EXPECT_TRUE(report.problems.empty()) << ntfs_test::describe(report);
  next_mount_repairs(m->device->image());
}

// A write that fails on a device error at any of its device writes leaves
// what it wrote so far; the next write to another file never takes clusters
// that the device shows in use, and the volume is left for repair.
TEST(NoJournal, WriteFailingAtEveryDeviceWriteLeavesItsClustersToNoOther) {
  const auto& image = ntfs_test::journaled_image("geom-512-4k");
  if (image.empty()) {
    if (ntfs_test::running_under_ci()) FAIL() << "fixture or ntfs-3g tools missing";
    GTEST_SKIP() << "fixture or ntfs-3g tools missing";
  }
  const auto manifest = ntfs_test::load_manifest("geom-512-4k");
  // Both small enough to be resident: their first clusters come from the
  // same place, where the allocator's search starts.
  const uint64_t f = manifest.find("hello.txt")->mft;
  const uint64_t g = manifest.find("empty.txt")->mft;
  const uint64_t other = manifest.find("data.bin")->mft;
  // A change before them has the allocator in memory already.
  auto prepared = [&](Volume& v) { return v.set_size(other, 20000, kNow); };
  const auto grow_f = ntfs_test::op_bytes(2, 200000);
  const auto grow_g = ntfs_test::op_bytes(3, 300000);

  // How many device writes the write to F makes.
  uint64_t writes = 0;
  {
    auto m = ntfs_test::open_session_on<ntfs_test::PowerCutDevice>(image, false);
    REQUIRE_VOLUME(m);
    ASSERT_TRUE(prepared(*m->volume));
    const uint64_t before = m->device->writes;
    ASSERT_TRUE(m->volume->write_file(f, 0, grow_f, kNow));
    writes = m->device->writes - before;
  }
  ASSERT_GT(writes, 3u);

  for (bool torn : {false, true}) {
    for (uint64_t n = 1; n <= writes; ++n) {
      SCOPED_TRACE(testing::Message() << (torn ? "torn " : "") << "device write " << n << " of " << writes);
      auto m = ntfs_test::open_session_on<ntfs_test::PowerCutDevice>(image, false);
      ASSERT_TRUE(m);
      Volume& v = *m->volume;
      ASSERT_TRUE(prepared(v));
      m->device->fail_write(n, kEio, torn);
      auto r = v.write_file(f, 0, grow_f, kNow);
      ASSERT_TRUE(is_error(r, ErrorKind::Device)) << (r ? "written" : r.error().text());
      m->device->heal();
      auto written = v.write_file(g, 0, grow_g, kNow + 1);
      if (torn && !written) {
        // A torn record (the directory that names both files) reads as damaged.
        EXPECT_EQ(written.error().kind(), ErrorKind::Corrupt) << written.error().text();
        continue;
      }
      ASSERT_TRUE(written) << written.error().text();
      EXPECT_FALSE(v.mark_clean());  // the failed write keeps the volume for repair

      // A torn record may be unreadable (a problem for chkdsk); clusters
      // are never shared nor used while marked free.
      const auto report = check_image(m->device->visible());
      for (const auto& p : report.problems) {
        EXPECT_TRUE(torn) << p;
        EXPECT_EQ(p.find("clusters"), std::string::npos) << p;
      }
      if (!torn) next_mount_repairs(m->device->visible());
      auto contents = ntfs_test::open_memory(m->device->visible());
      ASSERT_TRUE(contents);
      auto got = ntfs_test::read_contents(*contents->volume, g);
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_TRUE(*got == grow_g);
      if (HasFailure()) return;
    }
  }
}

}  // namespace
