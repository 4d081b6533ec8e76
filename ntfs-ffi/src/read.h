// Shared pieces of the reading functions.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "ntfs_ffi.h"
#include "volume/core/volume.h"

namespace ntfs_ffi {

inline constexpr const char* kStaleDirectoryEntry = "stale directory entry";

// Records below this are system files (and the root); listings leave them out.
inline constexpr uint64_t kFirstUserRecord = 24;

// A name in a directory, stat'ed; the entry's sequence number must match the
// record's.
ntfs_core::Result<NtfsStat> lookup(ntfs_core::volume::Volume& volume, uint64_t directory,
                                   std::u16string_view name);

}  // namespace ntfs_ffi
