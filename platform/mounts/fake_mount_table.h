// A mount table that tests shape: volumes are mounted, renamed, changed and
// unmounted by calls, and each change signals the table's watchers at once,
// on the calling thread.
#pragma once

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "mounts/mount_table.h"

namespace mounts {

struct FakeVolume {
  std::string mountPoint;
  std::string fsType = "fuse.varnontfs";  // as the kernel lists it
  std::string source;
  std::string device;  // the disk DiskArbitration acts on (a host's device); empty: the source
  bool readOnly = false;
  uint32_t blockSize = 4096;
  uint64_t blocks = 0;
  uint64_t freeBlocks = 0;
  uint64_t availableBlocks = 0;
  VolumeValues values;
  int statfsErrno = 0;                       // non-zero: statfs fails with it
  bool disconnected = false;                 // its server ended: statfs fails with ENOTCONN
  std::optional<foundation::Error> valuesFailure;  // set: volumeValues fails with it
  std::optional<foundation::Error> ejectFailure;   // set: unmountAndEject fails with it
};

class FakeMountTable : public MountTable {
 public:
  // Returns the new mount's id. Volumes are listed in mount order.
  int mount(FakeVolume volume);
  void unmount(const std::string& mountPoint);
  // Moves the mount to a new mount point with a new name; the id stays.
  void rename(const std::string& mountPoint, const std::string& newMountPoint, std::optional<std::string> newName);
  // Changes a mounted volume in place (sizes, flags, failures) without
  // signalling: what statfs and volumeValues report next.
  FakeVolume& volume(const std::string& mountPoint);
  // The volume's server ends: the mount stays, disconnected, and the table
  // signals.
  void disconnect(const std::string& mountPoint);

  // Paths that unmountAndEject unmounted, in order; a disconnected one is
  // listed as "<path> (detached)".
  std::vector<std::string> ejected() const;

  std::vector<MountEntry> entries() override;
  int statfs(const std::string& path, Statfs& out) override;
  bool disconnected(const MountEntry& entry) override;
  foundation::Status unmountAndEject(const std::string& path) override;
  std::unique_ptr<Watch> watch(std::function<void()> changed) override;

 protected:
  foundation::Result<VolumeValues> readVolumeValues(const std::string& path) override;

 private:
  class FakeWatch;
  void signal();
  std::map<int, FakeVolume>::iterator find(const std::string& mountPoint);

  mutable std::recursive_mutex mutex_;
  std::map<int, FakeVolume> volumes_;  // by mount id, in mount order
  int nextId_ = 100;
  std::vector<std::string> ejected_;
  std::map<uint64_t, std::function<void()>> watchers_;
  uint64_t nextWatcher_ = 0;
};

}  // namespace mounts
