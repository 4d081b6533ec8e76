// The engine's values as the C interface's records.
#pragma once

#include <cstdint>
#include <string_view>

#include "volume/read/directory.h"
#include "ntfs_ffi.h"
#include "format/reparse.h"

namespace ntfs_ffi {

NtfsStat fill_stat(const ntfs_core::volume::Stat& stat);

// The four NTFS times (creation, modification, MFT change, access) as Unix
// seconds and nanoseconds.
void fill_times(NtfsStat& out, uint64_t created, uint64_t modified, uint64_t changed,
                uint64_t accessed);

// Symbolic links and mount points: the reparse tags shown as links.
inline bool is_link_tag(uint32_t tag) {
  return tag == ntfs_core::reparse::kTagSymlink || tag == ntfs_core::reparse::kTagMountPoint;
}

// The kind byte: a link for symbolic links and mount points, whatever the
// record is; else a directory or a file.
uint8_t stat_kind(uint32_t reparse_tag, bool is_directory);

// The label's longest prefix of whole UTF-8 characters that leaves room for
// a NUL; the rest of `name` is zeroed.
void copy_label(std::string_view label, char (&name)[sizeof(NtfsVolumeInfo::name)]);

}  // namespace ntfs_ffi
