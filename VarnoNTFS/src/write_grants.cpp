// The user's write permissions and repair requests: each change is saved at
// once, and the disk is remounted when the module has to decide again.
#include "app_logger.h"
#include "app_store.h"
#include "volume_monitor.h"

namespace varno {

void VolumeMonitor::changeSetting(const MountedVolume& volume,
                                  const std::function<void(shared::VolumeSetting&)>& change) {
  shared::VolumeSetting fresh;
  fresh.name = volume.name;
  settings.modify([&](shared::WriteSettings& all) { change(all.volumes.try_emplace(volume.id, fresh).first->second); });
  saveSettings(settings.peek());
}

void VolumeMonitor::grantWritesOnce(const MountedVolume& volume) {
  auto until = foundation::Date::now().addingTimeInterval(kGrantSeconds);
  changeSetting(volume, [&](shared::VolumeSetting& entry) { entry.grantedUntil = until; });
  appLogger().info(kGrantedWritesOnce, volume.id);
  remount(volume);
}

void VolumeMonitor::grantWritesOnce(const std::string& volumeID) {
  for (const auto& volume : volumes.peek()) {
    if (volume.id != volumeID) continue;
    MountedVolume chosen = volume;  // the remount's rescan replaces volumes
    grantWritesOnce(chosen);
    return;
  }
}

// The module checks permission before it looks at the volume's safety, so a
// repair it is asked for runs only on a load that may write: the request
// grants writing once as well.
void VolumeMonitor::requestRepair(const MountedVolume& volume) {
  auto until = foundation::Date::now().addingTimeInterval(kGrantSeconds);
  changeSetting(volume, [&](shared::VolumeSetting& entry) {
    entry.repairUntil = until;
    entry.grantedUntil = until;
  });
  appLogger().info(kRequestedRepair, volume.id);
  remount(volume);
}

bool VolumeMonitor::alwaysWrite(const MountedVolume& volume) const {
  const auto& all = settings.get().volumes;
  auto entry = all.find(volume.id);
  return entry != all.end() && entry->second.alwaysWrite;
}

// Remounts exactly when the volume's state no longer matches: on for a
// read-only volume, off for a writable one while write-all is off.
void VolumeMonitor::setAlwaysWrite(bool value, const MountedVolume& volume) {
  changeSetting(volume, [&](shared::VolumeSetting& entry) {
    entry.alwaysWrite = value;
    entry.grantedUntil.reset();
  });
  if (value == volume.readOnly && (value || !settings.peek().writeAll)) remount(volume);
}

// Remounts every module volume in the opposite state, also those that keep
// their state through their own setting; the system driver's and
// disconnected mounts (which have no state) are never touched.
void VolumeMonitor::setWriteAll(bool value) {
  settings.modify([&](shared::WriteSettings& all) { all.writeAll = value; });
  saveSettings(settings.peek());
  const std::vector<MountedVolume> listed = volumes.peek();
  for (const auto& volume : listed) {
    if (volume.ours && !volume.disconnected && volume.readOnly == value) remount(volume);
  }
}

}  // namespace varno
