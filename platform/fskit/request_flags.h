// The small values that requests carry: open modes, extended-attribute set
// policies, synchronise flags, mount and deactivate options.
#pragma once

#include <cstdint>

namespace fskit {

using OpenModes = uint32_t;
namespace OpenMode {
inline constexpr OpenModes read = 1;
inline constexpr OpenModes write = 2;
}  // namespace OpenMode

enum class SetXattrPolicy : uint32_t {
  alwaysSet = 0,
  mustCreate = 1,
  mustReplace = 2,
  deleteXattr = 3,
};

using SyncFlags = int32_t;
namespace SyncFlag {
inline constexpr SyncFlags wait = 1;
inline constexpr SyncFlags noWait = 2;
inline constexpr SyncFlags dWait = 4;
}  // namespace SyncFlag

using MountOptions = uint32_t;
namespace MountOption {
inline constexpr MountOptions readOnly = 1;
}  // namespace MountOption

using DeactivateOptions = uint32_t;

}  // namespace fskit
