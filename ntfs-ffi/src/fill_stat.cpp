/*
 * Translates engine values into the C interface's structs: a stat field by field, with its times
 * split into seconds and nanoseconds, and a label cut to a fixed buffer.
 */
#include "fill_stat.h"

#include <algorithm>
#include <cstring>

#include "ntfs_time.h"

namespace ntfs_ffi {

uint8_t stat_kind(uint32_t reparse_tag, bool is_directory) {
  if (is_link_tag(reparse_tag)) return NTFS_KIND_LINK;
  return is_directory ? NTFS_KIND_DIRECTORY : NTFS_KIND_FILE;
}

// All four times share one type, so swapped arguments would still compile: change time comes
// third, access time last.
void fill_times(NtfsStat& out, uint64_t created, uint64_t modified, uint64_t changed,
                uint64_t accessed) {
  const UnixTime c = from_ntfs_time(created), m = from_ntfs_time(modified),
                 ch = from_ntfs_time(changed), a = from_ntfs_time(accessed);
  out.created_sec = c.sec, out.created_nsec = c.nsec;
  out.modified_sec = m.sec, out.modified_nsec = m.nsec;
  out.changed_sec = ch.sec, out.changed_nsec = ch.nsec;
  out.accessed_sec = a.sec, out.accessed_nsec = a.nsec;
}

NtfsStat fill_stat(const ntfs_core::volume::Stat& stat) {
  NtfsStat out{};
  out.record = stat.record;
  out.parent = stat.parent;
  out.size = stat.size;
  out.allocated_size = stat.allocated_size;
  fill_times(out, stat.created, stat.modified, stat.changed, stat.accessed);
  out.flags = stat.attributes;
  out.link_count = stat.link_count;
  out.kind = stat_kind(stat.reparse_tag, stat.is_directory);
  return out;
}

void copy_label(std::string_view label, char (&name)[sizeof(NtfsVolumeInfo::name)]) {
  std::memset(name, 0, sizeof name);
  // If the cut lands inside a two-byte C3 A9, label[n] is A9, a continuation byte, so n drops by
  // one and the character is left out whole. A label that fits has n equal to its size and skips
  // the loop.
  size_t n = std::min(sizeof name - 1, label.size());
  // Back off continuation bytes so that the cut falls between characters.
  while (n > 0 && n < label.size() && (static_cast<uint8_t>(label[n]) & 0xC0) == 0x80) --n;
  std::memcpy(name, label.data(), n);
}

}  // namespace ntfs_ffi
