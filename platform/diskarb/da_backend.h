// What carries out DiskArbitration's requests: finding the disk mounted at a
// path, unmounting and mounting it. Calls to unmount and mount block; the
// session runs them on a worker of the disk's device.
#pragma once

#include <optional>
#include <string>

#include "diskarb/da_types.h"

namespace diskarb {

class DABackend {
 public:
  virtual ~DABackend() = default;
  // None when nothing it can act on is mounted at `path`.
  virtual std::optional<DiskDescription> diskForVolumePath(const std::string& path) = 0;
  // kDAReturnSuccess, or the status of the refusal.
  virtual DAReturn unmount(const DiskDescription& disk) = 0;
  // Mounts the disk again where the platform chooses (here: where it was).
  virtual DAReturn mount(const DiskDescription& disk) = 0;
};

}  // namespace diskarb
