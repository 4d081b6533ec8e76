// Removing a name: its entry leaves the parent's index; with the file's last
// name the base record, its extension records and its clusters are freed.
#include <algorithm>

#include "base/bytes.h"
#include "volume/namespace/namespace.h"
#include "volume/namespace/times.h"
#include "volume/core/volume.h"

namespace ntfs_core::volume {

Status Volume::remove(uint64_t parent_number, std::string_view name, uint64_t now) {
  if (!writing.writes_enabled) return fail(Error::not_safe_to_write(kWritesNotEnabled));
  std::lock_guard lock(namespace_mutex);
  auto parent = NTFS_TRY(read_parent(*this, parent_number));
  // Any name that exists can be removed, so the name is not tested.
  const auto units = bytes::utf8_to_utf16(name);
  if (!units) return fail(Error::not_found());
  const auto found = NTFS_TRY(lookup_name(parent, *units));
  if (!found) return fail(Error::not_found());
  auto target = NTFS_TRY(read_named_record(*found, kRemovalOfSystemFile));
  if (target.is_directory() && !NTFS_TRY(is_directory_empty(target))) return fail(Error::not_empty());
  auto file = NTFS_TRY(file_records(target));
  const auto names = NTFS_TRY(matching_names(file, parent_number, *found));

  NTFS_TRY_STATUS(begin_modification());
  auto sp = NTFS_TRY(savepoint());
  for (const auto& n : names.matched) NTFS_TRY_STATUS(remove_name(parent, n.name.name));
  NTFS_TRY_STATUS(touch_directory(parent, now));
  NTFS_TRY_STATUS(write_record(parent));
  if (names.remaining > 0) {
    NTFS_TRY_STATUS(remove_attributes(file, names.matched));
    file.base().set_link_count(uint16_t(std::min<size_t>(names.remaining, UINT16_MAX)));
    NTFS_TRY_STATUS(write_file_records(file));
  } else {
    NTFS_TRY_STATUS(free_file_storage(target));
  }
  NTFS_TRY_STATUS(note_parent_entries(parent));
  sp.keep();
  return {};
}

}  // namespace ntfs_core::volume
