// FSKit attributes from an engine NtfsStat.
#pragma once

#include "fskit/item_attributes.h"
#include "ntfs_ffi.h"

namespace fsmodule {

namespace NtfsAttribute {
inline constexpr uint32_t readOnly = 0x1;
inline constexpr uint32_t hidden = 0x2;
}  // namespace NtfsAttribute

// Every attribute is filled. On a writable volume directories and files
// (those without the NTFS read-only attribute) get the owner's write bit.
fskit::ItemAttributes makeAttributes(const NtfsStat& stat, bool writable);

}  // namespace fsmodule
