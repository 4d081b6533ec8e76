// The application's single model object: the mounted NTFS volumes, the
// user's write settings, the module's registration state and the last
// failure to show. Everything runs on the main loop. Observers hear each
// property that changes; assigning a value equal to the current one tells
// nobody, changing the settings in place always tells.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_platform.h"
#include "diskarb/disk_arbitration.h"
#include "extension_state.h"
#include "mounted_volume.h"
#include "observation.h"
#include "write_settings.h"

namespace varno {

enum class MonitorProperty { volumes, settings, extensionState, lastError, onMount, session, observers };

class VolumeMonitor : public std::enable_shared_from_this<VolumeMonitor> {
 public:
  using MountCallback = std::function<void(const MountedVolume&)>;

  // Builds the monitor and starts it: reads the settings, opens a
  // DiskArbitration session on the main loop, observes the workspace's mount,
  // unmount and rename notifications, rescans once and starts the 2-second
  // timer. The observers and the timer hold it weakly.
  static std::shared_ptr<VolumeMonitor> make(AppPlatform platform);

  // Fields.
  const std::vector<MountedVolume>& volumes() const { return volumes_; }
  const shared::WriteSettings& settings() const { return settings_; }
  const ExtensionState& extensionState() const { return extensionState_; }
  const std::optional<std::string>& lastError() const { return lastError_; }
  const MountCallback& onMount() const { return onMount_; }
  const diskarb::DASessionRef& session() const { return session_; }
  const std::vector<mounts::Workspace::ObserverToken>& observers() const { return observers_; }

  void setVolumes(std::vector<MountedVolume> volumes);
  void setSettings(shared::WriteSettings settings);
  // A change in place (the write-all flag, one entry): observers always hear it.
  void changeSettings(const std::function<void(shared::WriteSettings&)>& change);
  void setExtensionState(ExtensionState state);
  void setLastError(std::optional<std::string> error);
  void setOnMount(MountCallback callback);

  ObservationRegistrar<MonitorProperty>& observation() { return observation_; }
  AppPlatform& platform() { return platform_; }

  // Rescans the mounted volumes and replaces volumes(). `mounted`: the
  // volume a did-mount notification named, handed to onMount() when listed.
  void refresh(std::optional<std::filesystem::path> mounted);
  void workspaceChanged(const mounts::Workspace::Notification& notification);
  // Unmounts and ejects the volume's device; a failure's text goes to
  // lastError().
  void eject(const MountedVolume& volume);
  // Stores each module volume's current name in its settings entry, when it
  // has one, and saves the settings when that changed them.
  void syncSettingNames();

  // Asks the platform for the installed modules, as a task of its own on the
  // main loop, and stores the state their list gives when it differs.
  void checkExtension();
  // The menu-bar icon warns: the module is not usable, or its state is
  // unknown while a volume of the system's driver is mounted.
  bool needsAttention() const;

  // The 2-second timer's body.
  void tick();
  // Remounts volumes whose requested repair has finished; runs on each tick.
  void pollRepairs();

  struct Key {
   private:
    Key() = default;
    friend class VolumeMonitor;
  };
  VolumeMonitor(Key, AppPlatform platform);

 private:
  void start();
  MountedVolume describe(const std::filesystem::path& path, const mounts::Statfs& info, bool ours);
  void storeExtensionState(ExtensionState state);

  AppPlatform platform_;
  ObservationRegistrar<MonitorProperty> observation_;

  std::vector<MountedVolume> volumes_;
  shared::WriteSettings settings_;
  ExtensionState extensionState_ = ExtensionState::unknown();
  std::optional<std::string> lastError_;
  MountCallback onMount_;
  diskarb::DASessionRef session_;
  std::vector<mounts::Workspace::ObserverToken> observers_;
};

// The timer's period.
inline constexpr double kTickSeconds = 2.0;

}  // namespace varno
