// A repair asked for at load runs in the background on the global queue of
// user-initiated priority, holding the volume's Engine until it ends, and
// reports its outcome in the volume's status file. While it runs, its volume
// is listed among the running repairs, so that no second handle on the same
// volume starts writing over it.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "engine.h"
#include "foundation/uuid.h"
#include "volume_status.h"

namespace fsmodule {

inline constexpr std::string_view kRepairingLog = "repairing %{public}s in the background";
inline constexpr std::string_view kRepairOutcomeLog = "repair of %{public}s %{public}s: %{public}s";
inline constexpr std::string_view kRepairSucceeded = "succeeded";
inline constexpr std::string_view kRepairFailed = "failed";

// The volumes (by UUID) whose background repair is running.
class RunningRepairs {
 public:
  static RunningRepairs& shared();

  // False when a repair of the volume runs already.
  bool begin(const foundation::UUID& uuid);
  void end(const foundation::UUID& uuid);
  bool isRunning(const foundation::UUID& uuid) const;

 private:
  mutable std::mutex mutex_;
  std::set<foundation::UUID> running_;
};

// Lists the volume as under repair, then submits the repair and returns. The
// status is the one the load wrote (repair running); `name` is the device's
// BSD name, for the log.
void startBackgroundRepair(shared::VolumeStatus status, std::shared_ptr<Engine> engine,
                           const foundation::UUID& uuid, std::string name);

// Runs the repair and writes the final status.
void repairVolume(shared::VolumeStatus status, Engine& engine, const foundation::UUID& uuid,
                  std::string_view name);

}  // namespace fsmodule
