// Remounting a volume's disk so that the module's next load decides its
// writability again: unmount, then a plain mount, through DiskArbitration.
#include <cinttypes>
#include <cstdio>

#include "app_logger.h"
#include "interpolate.h"
#include "remount_request.h"
#include "volume_monitor.h"

namespace varno {

RemountRequest::RemountRequest(std::weak_ptr<VolumeMonitor> monitor, std::string name, std::string mountPoint)
    : monitor(std::move(monitor)), name(std::move(name)), mountPoint(std::move(mountPoint)) {
  ++outstanding_;
}

RemountRequest::~RemountRequest() { --outstanding_; }

void* RemountRequest::start(std::weak_ptr<VolumeMonitor> monitor, std::string name, std::string mountPoint) {
  return new RemountRequest(std::move(monitor), std::move(name), std::move(mountPoint));
}

void RemountRequest::finish(std::optional<diskarb::DAReturn> status) {
  if (auto owner = monitor.lock()) {
    // Taken out before remountFinished(), which rescans: by then a new remount of this mount point
    // must no longer count as already running.
    owner->remounting_.erase(mountPoint);
    owner->remountFinished(name, status);
  }
  delete this;  // the extra reference DiskArbitration held
}

// A refused unmount finishes the request here and the mount is never tried. Otherwise the same
// context passes on to mountCallback, which finishes it, so a request ends on just one of the two
// paths.
void unmountCallback(diskarb::DADiskRef disk, diskarb::DADissenterRef dissenter, void* context) {
  if (!context) return;
  if (dissenter) {
    RemountRequest::of(context).finish(diskarb::DADissenterGetStatus(dissenter));
    return;
  }
  // The null path leaves the mount point to DiskArbitration, so the volume may come back at a path
  // other than the request's mountPoint.
  diskarb::DADiskMount(disk, nullptr, diskarb::kDADiskMountOptionDefault, mountCallback, context);
}

void mountCallback(diskarb::DADiskRef, diskarb::DADissenterRef dissenter, void* context) {
  if (!context) return;
  std::optional<diskarb::DAReturn> status;
  if (dissenter) status = diskarb::DADissenterGetStatus(dissenter);
  RemountRequest::of(context).finish(status);
}

std::string remountStatusText(std::optional<diskarb::DAReturn> status) {
  if (!status) return "ok";
  // Widened first because the lowest 32-bit value has no positive counterpart in 32 bits:
  // -2147483648 becomes "-80000000". Sign, eight digits and terminator take 10 of the 16
  // characters.
  int64_t value = *status;
  char text[16];
  std::snprintf(text, sizeof text, "%s%" PRIx64, value < 0 ? "-" : "", uint64_t(value < 0 ? -value : value));
  return text;
}

void VolumeMonitor::remount(const MountedVolume& volume) {
  const std::string mountPoint = volume.url.string();
  if (remounting_.contains(mountPoint)) {
    appLogger().info(kRemountAlreadyRunning, volume.id);
    return;
  }
  diskarb::DADiskRef disk;
  // Without a session the disk stays null and is reported like a disk that was not found.
  if (session.peek()) disk = diskarb::DADiskCreateFromVolumePath(session.peek(), volume.url.string());
  if (!disk) {
    lastError.set(std::string(kDiskNotFound));
    return;
  }
  lastError.set(std::nullopt);
  // Noted before the unmount is asked for, so that finish() finds the entry to erase however soon
  // the answer comes.
  remounting_.insert(mountPoint);
  void* request = RemountRequest::start(weak_from_this(), volume.name, mountPoint);
  diskarb::DADiskUnmount(disk, diskarb::kDADiskUnmountOptionDefault, unmountCallback, request);
}

void VolumeMonitor::remountFinished(const std::string& name, std::optional<diskarb::DAReturn> status) {
  appLogger().info(kRemountFinished, name, remountStatusText(status));
  // Success leaves lastError alone, as remount() cleared it at the start.
  if (status) {
    bool held = *status == diskarb::kDAReturnBusy || *status == diskarb::kDAReturnExclusiveAccess;
    lastError.set(interpolate(held ? kRemountBusy : kRemountFailed, name));
  }
  // Rescans after a failure too: when the unmount worked but the mount did not, the volume is no
  // longer mounted.
  refresh(std::nullopt);
}

bool VolumeMonitor::remountInFlight(const MountedVolume& volume) const {
  return remounting_.contains(volume.url.string());
}

}  // namespace varno
