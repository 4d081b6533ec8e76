// This machine's mount table: /proc/self/mountinfo, statvfs, the volume
// names and UUIDs udev links under /dev/disk or the FUSE servers record,
// unmounting with the system's tools, and a thread that waits for the
// kernel's mount-table changes and for FUSE servers that end.
//
// Sizes are asked of the volume on a thread of its own, one question per
// mount at a time, and waited for a moment only: a FUSE server that is
// stopped or busy (a repair holds its volume) would hold the asking thread
// until it answers. Until then the mount reports the sizes it answered last.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "mounts/fuse_servers.h"
#include "mounts/mount_table.h"

namespace mounts {

inline constexpr const char* kSystemMountinfo = "/proc/self/mountinfo";
inline constexpr const char* kSystemDiskLinks = "/dev/disk";

class SystemMountTable : public MountTable {
 public:
  // `mountinfo` and `diskLinks` are where the kernel's table and udev's
  // /dev/disk links are read; `servers`, when given, tell the names of the
  // volumes FUSE servers serve and whether those servers still run.
  explicit SystemMountTable(std::string mountinfo = kSystemMountinfo, std::string diskLinks = kSystemDiskLinks,
                            std::shared_ptr<FuseServers> servers = nullptr);
  ~SystemMountTable() override;

  std::vector<MountEntry> entries() override;
  int statfs(const std::string& path, Statfs& out) override;
  // Its server ended, or the volume's last answer was ENOTCONN.
  bool disconnected(const MountEntry& entry) override;
  // FUSE mounts are unmounted with "fusermount3 -u" (a disconnected one
  // with "-u -z", after which its server is forgotten), others with
  // "umount".
  foundation::Status unmountAndEject(const std::string& path) override;
  // The kernel marks the mount table's file with POLLPRI at every change;
  // with servers, whether they still run is looked at every second. The
  // watch must end before the table.
  std::unique_ptr<Watch> watch(std::function<void()> changed) override;

 protected:
  // The UUID: the mount source itself when it is one (the FUSE host's
  // mounts), else the by-uuid link to the source device; the name: what the
  // FUSE server recorded, else the by-label link to the source device.
  foundation::Result<VolumeValues> readVolumeValues(const std::string& path) override;

 private:
  struct SizeQuery;
  struct SizeAnswer;
  // The volume's answer within the wait, else its last one; none before
  // its first.
  std::optional<SizeAnswer> sizes(const std::string& path, const MountEntry& entry);
  bool serverEnded(const MountEntry& entry);
  std::set<int> disconnectedIds();

  std::string mountinfo_;
  std::string diskLinks_;
  std::shared_ptr<FuseServers> servers_;
  std::mutex queriesMutex_;
  std::map<std::string, std::shared_ptr<SizeQuery>> queries_;  // by path and mount source
};

}  // namespace mounts
