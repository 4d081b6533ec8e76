// What ntfs_create reports of the item it made.
#pragma once

#include <cstdint>

#include "ntfs_ffi.h"
#include "volume/namespace/namespace.h"
#include "volume/core/volume.h"

namespace ntfs_ffi {

// The item read back from the volume; when reading it back fails, what is
// known of it as it was made (record, parent, kind, one name, no data, every
// time `now`). The item exists either way: failing the call would leave one
// the caller never learns of and never cleans up.
NtfsStat created_item(ntfs_core::volume::Volume& volume, uint64_t record, uint64_t directory,
                      ntfs_core::volume::NodeKind kind, uint64_t now);

}  // namespace ntfs_ffi
