#include "background_repair.h"

#include "dispatch/queue.h"
#include "engine_error.h"
#include "foundation/date.h"
#include "module_logger.h"
#include "shared_store.h"

namespace fsmodule {

RunningRepairs& RunningRepairs::shared() {
  static RunningRepairs repairs;
  return repairs;
}

bool RunningRepairs::begin(const foundation::UUID& uuid) {
  std::lock_guard lock(mutex_);
  return running_.insert(uuid).second;
}

void RunningRepairs::end(const foundation::UUID& uuid) {
  std::lock_guard lock(mutex_);
  running_.erase(uuid);
}

bool RunningRepairs::isRunning(const foundation::UUID& uuid) const {
  std::lock_guard lock(mutex_);
  return running_.contains(uuid);
}

void startBackgroundRepair(shared::VolumeStatus status, std::shared_ptr<Engine> engine,
                           const foundation::UUID& uuid, std::string name) {
  moduleLogger().info(kRepairingLog, name);
  // Listed before the work is submitted, so a load that follows at once
  // already sees it.
  RunningRepairs::shared().begin(uuid);
  dispatch::Queue::global(dispatch::Qos::userInitiated)
      .async([status = std::move(status), engine = std::move(engine), uuid,
              name = std::move(name)]() mutable {
        repairVolume(std::move(status), *engine, uuid, name);
        // The handle may close here, before the volume counts as free again.
        engine.reset();
        RunningRepairs::shared().end(uuid);
      });
}

void repairVolume(shared::VolumeStatus status, Engine& engine, const foundation::UUID& uuid,
                  std::string_view name) {
  // What was read before the repair holds no more once it starts: a request
  // that compares the count between the end of the repair and the count's
  // move after it must not take an earlier reading as current.
  engine.noteChanged();
  const int32_t code = ntfs_repair(engine.handle());
  // Whatever the outcome, the volume may differ from what was read before.
  engine.noteChanged();
  if (code != 0) {
    status.repair = shared::RepairProgress::failed;
    status.detail = lastErrorText();
  } else {
    status.repair = shared::RepairProgress::succeeded;
    status.detail.reset();
  }
  status.updated = foundation::Date::now();
  shared::writeStatus(status, uuid);
  moduleLogger().info(kRepairOutcomeLog, name,
                      status.repair == shared::RepairProgress::succeeded ? kRepairSucceeded
                                                                         : kRepairFailed,
                      status.detail.value_or(std::string()));
}

}  // namespace fsmodule
