// The mounted file systems as the platform reports them: the mount table,
// statfs, each volume's name and UUID, unmounting, and a signal when the table
// changes. SystemMountTable reads this machine's; FakeMountTable is shaped by
// tests.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "mounts/mount_entry.h"
#include "mounts/statfs_record.h"
#include "mounts/volume_values.h"

namespace mounts {

class MountTable {
 public:
  // Stops the change signal when destroyed.
  class Watch {
   public:
    virtual ~Watch() = default;
  };

  virtual ~MountTable() = default;

  virtual std::vector<MountEntry> entries() = 0;

  // The mount points of every mounted file system, in table order.
  std::vector<std::string> mountedVolumePaths();

  // statfs(2): 0, or -1 with errno set.
  virtual int statfs(const std::string& path, Statfs& out) = 0;

  // The volume's name and UUID string; a UUID string is always reported in
  // its canonical upper-case form, so that one volume has one identity
  // whichever letter case the source used.
  foundation::Result<VolumeValues> volumeValues(const std::string& path);

  // Unmounts the volume mounted at `path` and releases its device.
  virtual foundation::Status unmountAndEject(const std::string& path) = 0;

  // Calls `changed` (on any thread) after the table may have changed.
  virtual std::unique_ptr<Watch> watch(std::function<void()> changed) = 0;

 protected:
  virtual foundation::Result<VolumeValues> readVolumeValues(const std::string& path) = 0;
};

// Fills the type name field the way statfs does: at most 16 bytes, NUL-padded.
void setTypeName(Statfs& out, const std::string& name);

}  // namespace mounts
