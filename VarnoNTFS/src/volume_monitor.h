// The application's single model object: the mounted NTFS volumes, the
// user's write settings, the module's registration state and the last
// failure to show. Everything runs on the main loop. Views observe each
// property they read: assigning a value equal to the current one tells
// nobody; changes made in place (modify) and assignments of onMount and
// observers always tell.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app_platform.h"
#include "diskarb/disk_arbitration.h"
#include "extension_state.h"
#include "mounted_volume.h"
#include "ui/observable.h"
#include "write_settings.h"

namespace varno {

class VolumeMonitor : public ui::Observable, public std::enable_shared_from_this<VolumeMonitor> {
 public:
  using MountCallback = std::function<void(const MountedVolume&)>;

  // Builds the monitor and starts it: reads the settings, opens a
  // DiskArbitration session on the main loop, observes the workspace's mount,
  // unmount and rename notifications, rescans once and starts the 2-second
  // timer. The observers and the timer hold it weakly.
  static std::shared_ptr<VolumeMonitor> make(AppPlatform platform);

  // The volumes of the last rescan, in display order.
  ui::Property<std::vector<MountedVolume>> volumes{*this, "volumes"};
  // The in-memory copy of "write-settings.json"; every change is saved.
  ui::Property<shared::WriteSettings> settings{*this, "settings"};
  ui::Property<ExtensionState> extensionState{*this, "extensionState", ExtensionState::unknown()};
  // The last remount or eject failure, shown under the volume list.
  ui::Property<std::optional<std::string>> lastError{*this, "lastError"};
  // Called by the rescan for the volume that has just been mounted.
  ui::Property<MountCallback> onMount{*this, "onMount"};
  // Absent when the platform refused one.
  ui::Property<diskarb::DASessionRef> session{*this, "session"};
  // The three workspace observer registrations; never removed.
  ui::Property<std::vector<mounts::Workspace::ObserverToken>> observers{*this, "observers"};

  AppPlatform& platform() { return platform_; }

  // Rescans the mounted volumes and replaces volumes(). `mounted`: the
  // volume a did-mount notification named, handed to onMount() when listed.
  void refresh(std::optional<std::filesystem::path> mounted);
  void workspaceChanged(const mounts::Workspace::Notification& notification);
  // Unmounts and ejects the volume's device (a disconnected one is
  // detached); a failure sets lastError() to the text for DiskArbitration's
  // dissenter status of the failure.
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

  // The user's choices. Each is saved to "write-settings.json" at once and
  // applied by remounting, since the module decides writability only when it
  // loads a volume. Grants and repair requests last kGrantSeconds.
  void grantWritesOnce(const MountedVolume& volume);
  // The notification's way: the listed volume with this id, if any.
  void grantWritesOnce(const std::string& volumeID);
  // Also grants writing once: the module repairs only on a load that may
  // write.
  void requestRepair(const MountedVolume& volume);
  // The row's always-write toggle: the entry's flag, false without an entry.
  bool alwaysWrite(const MountedVolume& volume) const;
  void setAlwaysWrite(bool value, const MountedVolume& volume);
  // The write-all toggle; its getter is settings().writeAll.
  void setWriteAll(bool value);

  // Unmounts and mounts the volume's disk; the outcome goes to lastError()
  // and a rescan follows. A mount whose remount is still running is
  // skipped; copies of one volume (one id) mounted at once remount apart.
  void remount(const MountedVolume& volume);
  void remountFinished(const std::string& name, std::optional<diskarb::DAReturn> status);
  bool remountInFlight(const MountedVolume& volume) const;

  // The 2-second timer's body.
  void tick();
  // Remounts volumes whose repair has succeeded, once: a repair a rescan saw
  // running, or one the user asked for (its request is still in the
  // settings) that ended before any rescan saw it run. Runs on each tick.
  void pollRepairs();

  struct Key {
   private:
    Key() = default;
    friend class VolumeMonitor;
  };
  VolumeMonitor(Key, AppPlatform platform);

 private:
  void start();
  // `info` none: the mount is disconnected.
  MountedVolume describe(const std::filesystem::path& path, const mounts::Statfs* info, bool ours);
  std::vector<MountedVolume> sortedForDisplay(std::vector<MountedVolume> found);
  bool repairAwaitsRemount(const MountedVolume& volume) const;
  void storeExtensionState(ExtensionState state);
  // Changes the volume's settings entry (made from its name when missing)
  // and saves the settings.
  void changeSetting(const MountedVolume& volume, const std::function<void(shared::VolumeSetting&)>& change);
  void noteRunningRepairs();

  friend class RemountRequest;

  AppPlatform platform_;
  // Both by mount point, which a remount keeps: copies of one volume share
  // an id.
  std::set<std::string> remounting_;          // mounts whose remount has not finished
  std::set<std::string> repairsSeenRunning_;  // mounts a rescan saw repairing
  // The order in which mount points were first listed; kept when a volume
  // leaves, so that it comes back to its place.
  std::map<std::string, uint64_t> displayRanks_;
};

// The timer's period.
inline constexpr double kTickSeconds = 2.0;
// How long a one-time grant or a repair request lasts after the click.
inline constexpr double kGrantSeconds = 120.0;

// lastError's texts for an eject that failed: the volume is in use, or
// anything else.
inline constexpr std::string_view kEjectBusy =
    "'%@'에 열려 있는 파일이 있어 꺼내지 못했습니다. 파일을 닫은 뒤 다시 꺼내세요.";
inline constexpr std::string_view kEjectFailed = "'%@'을(를) 꺼내지 못했습니다.";

}  // namespace varno
