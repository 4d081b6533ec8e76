// This machine's mount table: /proc/self/mountinfo, statvfs, the volume
// names and UUIDs udev links under /dev/disk, unmounting with the system's
// tools, and a thread that waits for the kernel's mount-table changes.
#pragma once

#include <string>

#include "mounts/mount_table.h"

namespace mounts {

class SystemMountTable : public MountTable {
 public:
  // `mountinfo` and `diskLinks` are where the kernel's table and udev's
  // /dev/disk links are read.
  explicit SystemMountTable(std::string mountinfo = "/proc/self/mountinfo",
                            std::string diskLinks = "/dev/disk");

  std::vector<MountEntry> entries() override;
  int statfs(const std::string& path, Statfs& out) override;
  // FUSE mounts are unmounted with "fusermount3 -u", others with "umount".
  foundation::Status unmountAndEject(const std::string& path) override;
  // The kernel marks the mount table's file with POLLPRI at every change.
  std::unique_ptr<Watch> watch(std::function<void()> changed) override;

 protected:
  // The UUID: the mount source itself when it is one (the FUSE host's
  // mounts), else the by-uuid link to the source device; the name: the
  // by-label link to the source device.
  foundation::Result<VolumeValues> readVolumeValues(const std::string& path) override;

 private:
  std::string mountinfo_;
  std::string diskLinks_;
};

}  // namespace mounts
