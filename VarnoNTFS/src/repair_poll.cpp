// The repair poll: while the module repairs a volume in the background, its
// status file is read again every tick; a volume whose repair has succeeded
// is remounted once so that the module's next load can write it.
//
// A small volume's repair can end before the rescan that follows the
// remount which started it: no rescan ever sees it running. The request the
// user made stays in the settings until the poll remounts the volume, so a
// succeeded repair with its request still there is remounted too.
#include <algorithm>

#include "app_logger.h"
#include "app_store.h"
#include "volume_monitor.h"

namespace varno {

namespace {

std::optional<shared::RepairProgress> repairOf(const MountedVolume& volume) {
  return volume.status ? volume.status->repair : std::nullopt;
}

}  // namespace

// Any rescan may be the first to see a repair end, so every rescan notes the
// repairs it sees running; the poll then acts on each of them once.
void VolumeMonitor::noteRunningRepairs() {
  for (const auto& volume : volumes.peek()) {
    if (repairOf(volume) == shared::RepairProgress::running) repairsSeenRunning_.insert(volume.url.string());
  }
}

bool VolumeMonitor::repairAwaitsRemount(const MountedVolume& volume) const {
  if (repairOf(volume) != shared::RepairProgress::succeeded || !volume.readOnly) return false;
  const auto& entries = settings.peek().volumes;
  auto entry = entries.find(volume.id);
  return entry != entries.end() && entry->second.repairUntil.has_value();
}

void VolumeMonitor::pollRepairs() {
  auto running = [](const MountedVolume& volume) { return repairOf(volume) == shared::RepairProgress::running; };
  auto ended = [&](const MountedVolume& volume) {
    return !running(volume) && (repairsSeenRunning_.contains(volume.url.string()) || repairAwaitsRemount(volume));
  };
  const auto& listed = volumes.peek();
  bool anyRunning = std::any_of(listed.begin(), listed.end(), running);
  if (!anyRunning && std::none_of(listed.begin(), listed.end(), ended)) return;
  if (anyRunning) refresh(std::nullopt);

  const std::vector<MountedVolume> current = volumes.peek();
  for (const auto& volume : current) {
    // A volume that is not listed (being remounted, or unplugged), or whose
    // remount for another reason is still running, stays noted until a later
    // poll can act on how its repair ended.
    if (!ended(volume) || remounting_.contains(volume.url.string())) continue;
    repairsSeenRunning_.erase(volume.url.string());
    if (repairOf(volume) != shared::RepairProgress::succeeded || !volume.readOnly) continue;
    appLogger().info(kRepairFinishedRemounting, volume.id);
    if (settings.peek().volumes.contains(volume.id)) {
      settings.modify([&](shared::WriteSettings& all) { all.volumes.at(volume.id).repairUntil.reset(); });
      saveSettings(settings.peek());
    }
    remount(volume);
  }
}

}  // namespace varno
