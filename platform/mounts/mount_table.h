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

  // statfs(2): 0, or -1 with errno set. As the platform's own table gives
  // them, without waiting on the volume: a volume that does not answer at
  // once reports the sizes it last answered (zero before its first answer);
  // one whose server has ended fails with ENOTCONN.
  virtual int statfs(const std::string& path, Statfs& out) = 0;

  // The mount no longer answers anything because its server has ended; it
  // stays in the table until it is detached. Known without asking the
  // volume.
  virtual bool disconnected(const MountEntry& entry) = 0;

  // The volume's name and UUID string; a UUID string is always reported in
  // its canonical upper-case form, so that one volume has one identity
  // whichever letter case the source used.
  foundation::Result<VolumeValues> volumeValues(const std::string& path);

  // Unmounts the volume mounted at `path` and releases its device; a
  // disconnected mount is detached at once, even while something holds it.
  // Failures carry a POSIX number (EBUSY: the volume is in use) and the
  // system's own words.
  virtual foundation::Status unmountAndEject(const std::string& path) = 0;

  // Calls `changed` (on any thread) after the table may have changed, a
  // mount's disconnection included.
  virtual std::unique_ptr<Watch> watch(std::function<void()> changed) = 0;

 protected:
  virtual foundation::Result<VolumeValues> readVolumeValues(const std::string& path) = 0;
};

// Fills the type name field the way statfs does: at most 16 bytes, NUL-padded.
void setTypeName(Statfs& out, const std::string& name);

}  // namespace mounts
