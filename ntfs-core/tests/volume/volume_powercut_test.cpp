// Power cuts over a script of sessions, record writes, record allocation,
// $MFT growth, syncs, commits and the clean mark: for every device write of
// the script, power is lost there (in order or with a volatile cache, whole
// or torn, with and without a flush function); the image must recover to the
// state of the last acknowledged commit (or of the commit that was under
// way), the recovery must be idempotent, and both copies of record 3 agree.
//
// NTFS_POWERCUT_SEEDS sets how many seeds the cache and tearing modes run
// (default 1; more on demand).
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "fixture.h"
#include "powercut_device.h"
#include "powercut_script.h"
#include "volume/core/mount.h"
#include "volume_access.h"
#include "writable_volume.h"

namespace {

using namespace ntfs_core;
using namespace ntfs_core::volume;
using attribute::kTypeData;
using attribute::kTypeFileName;
using Image = std::vector<uint8_t>;

constexpr const char* kVolume = "geom-512-4k";

using Step = ntfs_test::PowerCutStep;

Status write_records(Volume& v, std::initializer_list<uint64_t> numbers) {
  auto sp = NTFS_TRY(v.savepoint());
  for (uint64_t n : numbers) NTFS_TRY_STATUS(v.write_record(NTFS_TRY(v.read_record(n))));
  sp.keep();
  return {};
}

Status new_record(Volume& v, bool grow) {
  auto sp = NTFS_TRY(v.savepoint());
  if (grow) NTFS_TRY_STATUS(v.grow_mft());
  auto free = NTFS_TRY(v.allocate_record());
  NTFS_TRY_STATUS(v.set_record_bit(free.number, true));
  NTFS_TRY_STATUS(v.write_record(
      NTFS_TRY(record::FileRecord::create(v.record_size(), free.number, free.sequence, false, {}))));
  sp.keep();
  return {};
}

const std::vector<Step>& script() {
  static const std::vector<Step> steps = {
      {"first change", [](Volume& v) { return write_records(v, {kRootRecord}); }, false},
      {"commit", [](Volume& v) { return v.commit(); }, true},
      {"records", [](Volume& v) { return write_records(v, {5, 10, 11}); }, false},
      {"new record", [](Volume& v) { return new_record(v, false); }, false},
      {"sync", [](Volume& v) { return v.sync(); }, true},
      {"growth", [](Volume& v) { return new_record(v, true); }, false},
      {"commit", [](Volume& v) { return v.commit(); }, true},
      {"records again", [](Volume& v) { return write_records(v, {0, 5}); }, false},
      {"clean mark", [](Volume& v) { return v.mark_clean(); }, true},
  };
  return steps;
}

// Byte ranges whose contents the sessions change on purpose: $LogFile, the
// journal file, and record 3 in $MFT and $MFTMirr (its dirty flag).
struct Ignored {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  uint64_t record3 = 0, mirror3 = 0, record_size = 0;
};

Ignored ignored_ranges(const Image& image) {
  Ignored out;
  auto m = ntfs_test::open_memory(image);
  Volume& v = *m->volume;
  auto log = v.open_stream(*v.read_record(kLogFileRecord), kTypeData, "");
  const auto pieces = v.map_runs((*log)->non_resident()->runs, 0, (*log)->size());
  for (const auto& p : *pieces) out.ranges.emplace_back(*p.device, p.length);
  const auto journal = v.find_journal_file();
  for (const auto& e : journal->extents) out.ranges.emplace_back(e.device_offset, e.length);
  out.record_size = v.record_size();
  out.record3 = v.boot().mft_lcn * v.cluster_size() + 3 * v.record_size();
  out.mirror3 = v.boot().mftmirr_lcn * v.cluster_size() + 3 * v.record_size();
  out.ranges.emplace_back(out.record3, out.record_size);
  out.ranges.emplace_back(out.mirror3, out.record_size);
  return out;
}

Image view(Image image, const Ignored& ignored) {
  for (auto [offset, length] : ignored.ranges)
    std::fill(image.begin() + ptrdiff_t(offset), image.begin() + ptrdiff_t(offset + length), 0);
  return image;
}

using Mode = ntfs_test::PowerCutMode;

// The volume as its reads see it: the device with the journal's sets laid
// over it (after a sync, the journaled bytes are not home yet).
Image logical(Volume& v, Image image) {
  v.overlay(0, image);
  return image;
}

// Where two images differ: the first differing offset and the count.
std::string difference(const Image& a, const Image& b) {
  uint64_t first = UINT64_MAX, count = 0;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) first = std::min<uint64_t>(first, i), ++count;
  return "first difference at " + std::to_string(first) + ", " + std::to_string(count) + " bytes";
}

class VolumePowerCut : public testing::TestWithParam<Mode> {};

TEST_P(VolumePowerCut, EveryCutRecoversToTheLastCommit) {
  const auto& image = ntfs_test::journaled_image(kVolume);
  if (image.empty()) {
    if (ntfs_test::running_under_ci()) FAIL() << "fixture or ntfs-3g tools missing";
    GTEST_SKIP() << "fixture or ntfs-3g tools missing";
  }
  const Ignored ignored = ignored_ranges(image);

  // The states after each acknowledged step, from a run without cuts.
  std::vector<Image> states = {view(image, ignored)};
  uint64_t writes = 0;
  {
    auto m = ntfs_test::mount(std::make_unique<ntfs_test::PowerCutDevice>(image));
    ASSERT_TRUE(m);
    ASSERT_TRUE(ntfs_test::enable_for_writing(*m->volume, true));
    for (const auto& step : script()) {
      const size_t before = m->device->log().size();
      ASSERT_TRUE(step.run(*m->volume)) << step.name;
      if (step.acknowledges) states.push_back(view(logical(*m->volume, m->device->visible()), ignored));
      if (std::getenv("NTFS_POWERCUT_TRACE"))
        for (size_t i = before; i < m->device->log().size(); ++i)
          std::printf("%s: write %zu at %llu, %llu bytes\n", step.name, i + 1,
                      (unsigned long long)m->device->log()[i].offset,
                      (unsigned long long)m->device->log()[i].length);
    }
    writes = m->device->writes;
  }

  uint64_t cuts = 0;
  for (uint64_t seed = 0; seed < ntfs_test::powercut_seeds(); ++seed) {
    const char* only = std::getenv("NTFS_POWERCUT_ONLY");
    for (uint64_t n = only ? std::strtoull(only, nullptr, 10) : 0; n <= writes; ++n) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << ", cut after write " << n);
      auto options = GetParam().options;
      options.seed = seed * 1000 + n;
      std::optional<ntfs_test::RecoveredCut> cut;
      ASSERT_NO_FATAL_FAILURE(ntfs_test::cut_and_recover(image, options, n, script(), cut));
      if (!cut) continue;  // the script finished before the cut
      ++cuts;
      const size_t acknowledged = cut->acknowledged;
      auto& crashed = cut->crashed;
      Volume& c = *crashed.volume;
      if (!cut->recovered) {
        // Cut while $LogFile was being filled, before the volume was marked
        // dirty: nothing changed.
        EXPECT_TRUE(view(crashed.device->image(), ignored) == states[0]);
        continue;
      }
      const Image after = view(crashed.device->image(), ignored);
      const bool last = after == states[acknowledged];
      const bool next = acknowledged + 1 < states.size() && after == states[acknowledged + 1];
      EXPECT_TRUE(last || next) << "recovered to neither the state of commit " << acknowledged
                                << " nor the next: " << difference(after, states[acknowledged])
                                << "; from the next: "
                                << (acknowledged + 1 < states.size()
                                        ? difference(after, states[acknowledged + 1])
                                        : std::string("none"));
      const auto& bytes = crashed.device->image();
      EXPECT_TRUE(std::equal(bytes.begin() + ptrdiff_t(ignored.record3),
                             bytes.begin() + ptrdiff_t(ignored.record3 + ignored.record_size),
                             bytes.begin() + ptrdiff_t(ignored.mirror3)))
          << "the two copies of record 3 differ";
      EXPECT_TRUE(c.check_writable(false));
      const Image once = crashed.device->image();
      ASSERT_TRUE(c.recover());
      EXPECT_TRUE(crashed.device->image() == once) << "a second recovery changed the volume";
    }
  }
  EXPECT_GT(cuts, 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, VolumePowerCut, testing::ValuesIn(ntfs_test::powercut_modes()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
