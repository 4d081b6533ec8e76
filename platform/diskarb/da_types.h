// DiskArbitration's status codes and the description of a disk that a
// backend acts on.
#pragma once

#include <cstdint>
#include <string>

namespace diskarb {

using DAReturn = int32_t;

inline constexpr DAReturn kDAReturnSuccess = 0;
inline constexpr DAReturn kDAReturnError = static_cast<DAReturn>(0xF8DA0001);
inline constexpr DAReturn kDAReturnBusy = static_cast<DAReturn>(0xF8DA0002);
inline constexpr DAReturn kDAReturnExclusiveAccess = static_cast<DAReturn>(0xF8DA0004);
inline constexpr DAReturn kDAReturnNotMounted = static_cast<DAReturn>(0xF8DA0007);
inline constexpr DAReturn kDAReturnNotPermitted = static_cast<DAReturn>(0xF8DA0008);

inline constexpr uint32_t kDADiskUnmountOptionDefault = 0;
inline constexpr uint32_t kDADiskMountOptionDefault = 0;

// A mounted disk as its backend knows it.
struct DiskDescription {
  std::string device;      // what identifies the disk; operations on one device run one at a time
  std::string mountPoint;  // where it was mounted when the disk object was made
  std::string source;      // the mount table's source field
  std::string fsType;      // the mount table's type field

  bool operator==(const DiskDescription&) const = default;
};

}  // namespace diskarb
