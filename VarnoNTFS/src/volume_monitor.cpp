/*
 * Sets the monitor going and turns outside events into calls on it: a workspace notification leads
 * to a rescan, a timer tick to a look at the module's state and at repairs. An eject acts on the
 * device directly and leaves its failure in lastError.
 */
#include "volume_monitor.h"

#include "app_logger.h"
#include "app_store.h"
#include "diskarb/dissenter_status.h"
#include "interpolate.h"
#include "shared_store.h"

namespace varno {

// start() can't be part of the constructor: weak_from_this() yields an empty pointer until a
// shared_ptr owns the object, and the callbacks would then never reach the monitor.
std::shared_ptr<VolumeMonitor> VolumeMonitor::make(AppPlatform platform) {
  auto monitor = std::make_shared<VolumeMonitor>(Key(), std::move(platform));
  monitor->start();
  return monitor;
}

VolumeMonitor::VolumeMonitor(Key, AppPlatform platform) : platform_(std::move(platform)) {}

void VolumeMonitor::start() {
  volumes.set({});
  settings.set(shared::readWriteSettings(shared::kWriteSettingsFile).value_or(shared::WriteSettings{}));
  extensionState.set(ExtensionState::unknown());
  lastError.set(std::nullopt);
  onMount.set(nullptr);
  session.set(diskarb::DASessionCreate(platform_.diskArbitration));
  observers.modify([](auto& tokens) { tokens.clear(); });
  if (session.peek()) diskarb::DASessionSetDispatchQueue(session.peek(), &platform_.mainLoop);

  std::weak_ptr<VolumeMonitor> weak = weak_from_this();
  using Name = mounts::Workspace::NotificationName;
  for (Name name : {Name::didMount, Name::didUnmount, Name::didRenameVolume}) {
    auto token = platform_.workspace.addObserver(name, [weak](const mounts::Workspace::Notification& n) {
      if (auto monitor = weak.lock()) monitor->workspaceChanged(n);
    });
    observers.modify([&](auto& tokens) { tokens.push_back(token); });
  }
  refresh(std::nullopt);
  platform_.mainLoop.addTimer(kTickSeconds, true, [weak] {
    if (auto monitor = weak.lock()) monitor->tick();
  });
}

void VolumeMonitor::workspaceChanged(const mounts::Workspace::Notification& notification) {
  std::optional<std::filesystem::path> mounted;
  // Only a mount passes its path on; an unmount or a rename rescans without one, so onMount stays
  // uncalled.
  if (notification.name == mounts::Workspace::NotificationName::didMount && notification.volumeURL) {
    mounted = *notification.volumeURL;
  }
  refresh(mounted);
}

void VolumeMonitor::eject(const MountedVolume& volume) {
  auto ejected = platform_.workspace.unmountAndEjectDevice(volume.url.string());
  if (ejected) return;
  appLogger().error(kEjectFailedLog, volume.url.string(), ejected.error().localizedDescription());
  const diskarb::DAReturn status = diskarb::dissenterStatusOfUnmountFailure(ejected.error());
  // Both statuses mean that something holds the volume, so the user is told to close files; other
  // failures get the general text.
  const bool held = status == diskarb::kDAReturnBusy || status == diskarb::kDAReturnExclusiveAccess;
  lastError.set(interpolate(held ? kEjectBusy : kEjectFailed, volume.name));
}

void VolumeMonitor::tick() {
  // Once the module is enabled the timer stops asking; a later change is noticed by the check in
  // refresh().
  if (extensionState.peek().kind() != ExtensionState::Kind::enabled) checkExtension();
  pollRepairs();
}

}  // namespace varno
