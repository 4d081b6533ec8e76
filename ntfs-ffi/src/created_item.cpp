/*
 * Reports a new item by reading its record back, or from the creation arguments when that fails.
 */
#include "created_item.h"

#include "fill_stat.h"
#include "frame.h"

namespace ntfs_ffi {

using ntfs_core::volume::NodeKind;

namespace {

NtfsStat as_made(uint64_t record, uint64_t directory, NodeKind kind, uint64_t now) {
  const bool is_directory = kind == NodeKind::Directory;
  // Zeroing the whole struct leaves both sizes at 0, which suits an item without data.
  NtfsStat out{};
  out.record = record;
  out.parent = directory;
  fill_times(out, now, now, now, now);
  out.flags = is_directory ? 0 : ntfs_core::volume::kAttributeArchive;
  out.link_count = 1;
  out.kind = is_directory ? NTFS_KIND_DIRECTORY : NTFS_KIND_FILE;
  return out;
}

}  // namespace

NtfsStat created_item(ntfs_core::volume::Volume& volume, uint64_t record, uint64_t directory,
                      NodeKind kind, uint64_t now) {
  // Called on the spot, so a failing NTFS_TRY leaves only this lambda and the fallback can still
  // run.
  auto read_back = [&]() -> ntfs_core::Result<ntfs_core::volume::Stat> {
    return volume.stat(NTFS_TRY(usable_record(volume, record)));
  }();
  return read_back ? fill_stat(*read_back) : as_made(record, directory, kind, now);
}

}  // namespace ntfs_ffi
