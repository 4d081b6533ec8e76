#include "volume_monitor.h"

#include "app_store.h"
#include "shared_store.h"

namespace varno {

std::shared_ptr<VolumeMonitor> VolumeMonitor::make(AppPlatform platform) {
  auto monitor = std::make_shared<VolumeMonitor>(Key(), std::move(platform));
  monitor->start();
  return monitor;
}

VolumeMonitor::VolumeMonitor(Key, AppPlatform platform) : platform_(std::move(platform)) {}

void VolumeMonitor::start() {
  volumes_.clear();
  settings_ = shared::readWriteSettings(shared::kWriteSettingsFile).value_or(shared::WriteSettings{});
  extensionState_ = ExtensionState::unknown();
  lastError_.reset();
  onMount_ = nullptr;
  session_ = diskarb::DASessionCreate(platform_.diskArbitration);
  observers_.clear();
  if (session_) diskarb::DASessionSetDispatchQueue(session_, &platform_.mainLoop);

  std::weak_ptr<VolumeMonitor> weak = weak_from_this();
  using Name = mounts::Workspace::NotificationName;
  for (Name name : {Name::didMount, Name::didUnmount, Name::didRenameVolume}) {
    observers_.push_back(platform_.workspace.addObserver(name, [weak](const mounts::Workspace::Notification& n) {
      if (auto monitor = weak.lock()) monitor->workspaceChanged(n);
    }));
  }
  refresh(std::nullopt);
  platform_.mainLoop.addTimer(kTickSeconds, true, [weak] {
    if (auto monitor = weak.lock()) monitor->tick();
  });
}

void VolumeMonitor::setVolumes(std::vector<MountedVolume> volumes) {
  if (volumes == volumes_) return;
  volumes_ = std::move(volumes);
  observation_.changed(MonitorProperty::volumes);
}

void VolumeMonitor::setSettings(shared::WriteSettings settings) {
  if (settings == settings_) return;
  settings_ = std::move(settings);
  observation_.changed(MonitorProperty::settings);
}

void VolumeMonitor::changeSettings(const std::function<void(shared::WriteSettings&)>& change) {
  change(settings_);
  observation_.changed(MonitorProperty::settings);
}

void VolumeMonitor::setExtensionState(ExtensionState state) {
  if (state == extensionState_) return;
  extensionState_ = std::move(state);
  observation_.changed(MonitorProperty::extensionState);
}

void VolumeMonitor::setLastError(std::optional<std::string> error) {
  if (error == lastError_) return;
  lastError_ = std::move(error);
  observation_.changed(MonitorProperty::lastError);
}

void VolumeMonitor::setOnMount(MountCallback callback) {
  onMount_ = std::move(callback);
  observation_.changed(MonitorProperty::onMount);
}

void VolumeMonitor::workspaceChanged(const mounts::Workspace::Notification& notification) {
  std::optional<std::filesystem::path> mounted;
  if (notification.name == mounts::Workspace::NotificationName::didMount && notification.volumeURL) {
    mounted = *notification.volumeURL;
  }
  refresh(mounted);
}

void VolumeMonitor::eject(const MountedVolume& volume) {
  auto ejected = platform_.workspace.unmountAndEjectDevice(volume.url.string());
  if (!ejected) setLastError(ejected.error().localizedDescription());
}

void VolumeMonitor::tick() {
  if (extensionState_.kind() != ExtensionState::Kind::enabled) checkExtension();
  pollRepairs();
}

}  // namespace varno
