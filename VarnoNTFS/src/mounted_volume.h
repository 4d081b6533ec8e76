// One mounted NTFS volume as the last rescan saw it. A value: built whole,
// never changed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "volume_status.h"

namespace varno {

struct MountedVolume {
  std::filesystem::path url;  // the mount point
  std::string name;           // the platform's volume name, else the mount point's last component
  std::string id;             // the platform's UUID string, else the mount point's path; the settings key
  bool ours = false;          // served by the module ("varnontfs"), not by the system's driver ("ntfs")
  bool readOnly = false;      // the mount flags say read-only
  int64_t total = 0;          // capacity in bytes
  int64_t free = 0;           // bytes available to the user
  std::optional<shared::VolumeStatus> status;  // the module's last status file for it
  // Its server ended: the mount answers nothing, so it has no sizes, no
  // status and nothing to switch; ejecting detaches it.
  bool disconnected = false;

  friend bool operator==(const MountedVolume&, const MountedVolume&) = default;
};

}  // namespace varno
