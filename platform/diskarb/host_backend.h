// The backend of this machine: disks are the volumes of the mount table, an
// unmount runs the unmount command (busy -> kDAReturnBusy), a mount runs the
// mount command, which must return once the volume is mounted again (a FUSE
// host daemonises). Command words may hold the placeholders {device},
// {mountpoint} and {source}, replaced by the disk's values.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "diskarb/da_backend.h"
#include "mounts/mount_table.h"

namespace diskarb {

class HostBackend : public DABackend {
 public:
  struct Configuration {
    std::vector<std::string> unmountCommand{"fusermount3", "-u", "{mountpoint}"};
    // Empty: every mount fails.
    std::vector<std::string> mountCommand;
    // The device a mount's host serves; none: the mount is no disk of ours.
    // Unset: the source, when it is an absolute path.
    std::function<std::optional<std::string>(const mounts::MountEntry&)> deviceOf;
  };

  HostBackend(mounts::MountTable& table, Configuration configuration);

  std::optional<DiskDescription> diskForVolumePath(const std::string& path) override;
  DAReturn unmount(const DiskDescription& disk) override;
  DAReturn mount(const DiskDescription& disk) override;

 private:
  DAReturn run(const std::vector<std::string>& command, const DiskDescription& disk);

  mounts::MountTable& table_;
  Configuration configuration_;
};

// A word of a command with the disk's values in place of the placeholders.
std::string expandPlaceholders(const std::string& word, const DiskDescription& disk);

}  // namespace diskarb
