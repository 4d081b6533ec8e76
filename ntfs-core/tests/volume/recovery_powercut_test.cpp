// Power cuts during recovery itself: an interrupted session whose journal
// holds committed records is recovered with power lost after each of the
// recovery's own device writes (in order, torn, with a volatile cache, whole
// or torn), then recovered again; every cut must end byte for byte where a
// recovery without a cut ends, and a further recovery must change nothing.
//
// NTFS_POWERCUT_SEEDS sets how many seeds the cache and tearing modes run.
#include <gtest/gtest.h>

#include "data_model.h"
#include "fixture.h"
#include "powercut_device.h"
#include "volume_access.h"
#include "writable_volume.h"

namespace {

using namespace ntfs_core;
using namespace ntfs_core::volume;
using Image = std::vector<uint8_t>;

constexpr const char* kVolume = "geom-512-4k";
constexpr uint64_t kNow = 133444555666777888ull;

std::string difference(const Image& a, const Image& b) {
  uint64_t first = UINT64_MAX, count = 0;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) first = std::min<uint64_t>(first, i), ++count;
  return "first difference at " + std::to_string(first) + ", " + std::to_string(count) + " bytes";
}

// A volume left by a process that ended inside a session: changes journaled
// by a sync, none of them home yet, the session block open, the volume dirty.
Result<Image> interrupted_session() {
  auto m = NTFS_TRY(ntfs_test::open_session<ntfs_test::MemoryDevice>(kVolume));
  Volume& v = *m.volume;
  const auto root = NTFS_TRY(v.read_record(kRootRecord));
  const auto found = NTFS_TRY(v.lookup_name(root, u"data.bin"));
  if (!found) return fail(Error::not_found());
  NTFS_TRY_STATUS(v.write_file(found->record, 100, ntfs_test::op_bytes(1, 3000), kNow));
  NTFS_TRY(v.create(kRootRecord, "fresh.txt", NodeKind::File, kNow));
  NTFS_TRY_STATUS(v.sync());
  NTFS_TRY_STATUS(v.write_file(found->record, 9000, ntfs_test::op_bytes(2, 500), kNow + 1));
  NTFS_TRY_STATUS(v.sync());
  return m.device->image();
}

class RecoveryPowerCut : public testing::TestWithParam<ntfs_test::PowerCutMode> {};

TEST_P(RecoveryPowerCut, EveryCutRecoversAgainToTheSameBytes) {
  auto interrupted = interrupted_session();
  REQUIRE_VOLUME(interrupted);

  // The recovery without a cut, and how many device writes it makes.
  Image recovered;
  uint64_t writes = 0;
  {
    auto m = ntfs_test::mount(std::make_unique<ntfs_test::PowerCutDevice>(*interrupted));
    ASSERT_TRUE(m);
    auto r = m->volume->recover();
    ASSERT_TRUE(r) << r.error().text();
    recovered = m->device->visible();
    writes = m->device->writes;
    ASSERT_TRUE(m->volume->check_writable(false));
  }
  ASSERT_GT(writes, 0u);
  ASSERT_NE(recovered, *interrupted);

  for (uint64_t seed = 0; seed < ntfs_test::powercut_seeds(); ++seed) {
    for (uint64_t n = 0; n < writes; ++n) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << ", cut after write " << n);
      auto options = GetParam().options;
      options.seed = seed * 1000 + n;
      auto m = ntfs_test::mount(std::make_unique<ntfs_test::PowerCutDevice>(*interrupted, options));
      ASSERT_TRUE(m);
      m->device->cut_after(n);
      (void)m->volume->recover();
      ASSERT_TRUE(m->device->dead());

      auto again = ntfs_test::open_memory(m->device->persisted());
      ASSERT_TRUE(again);
      auto r = again->volume->recover();
      ASSERT_TRUE(r) << r.error().text();
      const Image& bytes = again->device->image();
      EXPECT_TRUE(bytes == recovered) << difference(bytes, recovered);
      EXPECT_TRUE(again->volume->check_writable(false));
      ASSERT_TRUE(again->volume->recover());
      EXPECT_TRUE(again->device->image() == recovered) << "a further recovery changed the volume";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, RecoveryPowerCut, testing::ValuesIn(ntfs_test::powercut_modes()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
