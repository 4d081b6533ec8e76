// A script of volume changes cut by a power loss, and the recovery of what
// the medium kept:
//
//   std::optional<ntfs_test::RecoveredCut> cut;
//   ASSERT_NO_FATAL_FAILURE(ntfs_test::cut_and_recover(image, options, n, steps, cut));
//   if (!cut) continue;                    // the script ended before the cut
//   cut->crashed.volume, cut->acknowledged, cut->recovered
//
// The script runs with writes and the journal enabled over a PowerCutDevice
// that loses power after write n. A recovery may be refused only when
// nothing was acknowledged: the cut came while $LogFile was being filled,
// before the volume was marked dirty, and its restart pages may be gone.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "fixture.h"
#include "powercut_device.h"
#include "volume/core/mount.h"
#include "volume/core/volume.h"
#include "writable_volume.h"

namespace ntfs_test {

struct PowerCutStep {
  const char* name;
  std::function<ntfs_core::Status(ntfs_core::volume::Volume&)> run;
  bool acknowledges;  // success means every change so far is durable
};

struct RecoveredCut {
  Mounted<MemoryDevice> crashed;  // the persisted image, after recover()
  size_t acknowledged = 0;        // acknowledging steps that succeeded before the cut
  bool recovered = false;
};

// Leaves `out` empty when the script ended before the cut.
inline void cut_and_recover(const std::vector<uint8_t>& image, PowerCutOptions options, uint64_t n,
                            const std::vector<PowerCutStep>& steps,
                            std::optional<RecoveredCut>& out) {
  out.reset();
  auto m = mount(std::make_unique<PowerCutDevice>(image, options));
  ASSERT_TRUE(m);
  ASSERT_TRUE(enable_for_writing(*m->volume, true));
  m->device->cut_after(n);
  size_t acknowledged = 0;
  for (const auto& step : steps) {
    if (!step.run(*m->volume)) break;
    if (step.acknowledges) ++acknowledged;
  }
  if (!m->device->dead()) return;
  auto crashed = open_memory(m->device->persisted());
  ASSERT_TRUE(crashed);
  auto recovered = crashed->volume->recover();
  if (!recovered) {
    EXPECT_TRUE(recovered.error().is(ntfs_core::ErrorKind::NotSafeToWrite,
                                     ntfs_core::volume::kLogFileUnreadable))
        << recovered.error().text();
    EXPECT_EQ(acknowledged, 0u);
  }
  out = RecoveredCut{std::move(*crashed), acknowledged, bool(recovered)};
}

}  // namespace ntfs_test
