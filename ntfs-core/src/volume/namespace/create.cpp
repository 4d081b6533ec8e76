// Creating a file or directory: a new record and its entry in the parent's
// index, all or nothing.
#include "base/bytes.h"
#include "volume/namespace/namespace.h"
#include "volume/namespace/times.h"
#include "volume/core/volume.h"

namespace ntfs_core::volume {

Result<uint64_t> Volume::create(uint64_t parent_number, std::string_view name, NodeKind kind,
                                uint64_t now) {
  if (!writing.writes_enabled) return fail(Error::not_safe_to_write(kWritesNotEnabled));
  std::lock_guard lock(namespace_mutex);
  auto parent = NTFS_TRY(read_parent(*this, parent_number));
  const auto units = NTFS_TRY(new_name_units(name));
  // The descent that finds where the entry goes finds a taken name too
  // (Exists), before anything is written or claimed.
  auto where = NTFS_TRY(insertion_path(parent, units));
  NTFS_TRY_STATUS(begin_modification());
  auto sp = NTFS_TRY(savepoint());
  const auto security = NTFS_TRY(inherit_security(parent, kind));
  std::vector<uint8_t> root;
  if (kind == NodeKind::Directory) root = NTFS_TRY(empty_index_root_like(*this, parent));
  const FreeRecord slot = NTFS_TRY(allocate_record());
  auto made = NTFS_TRY(build_new_record(parent, slot, units, kind, security, now, record_size(), root));
  NTFS_TRY_STATUS(touch_directory(parent, now));
  // The insertion may take extension records for the parent: not this one.
  // Its bit is set only once the insertion is planned, so that a refusal
  // there (no space) leaves nothing written.
  auto planned = [&] {
    const RecordReservation reserved(*this, slot.number);
    return insert_along(parent, where.first, std::move(where.second), made.entry);
  }();
  const auto plan = NTFS_TRY(std::move(planned));
  NTFS_TRY_STATUS(set_record_bit(slot.number, true));
  NTFS_TRY_STATUS(write_record(made.record));
  NTFS_TRY_STATUS(apply_insert_plan(parent, plan));
  NTFS_TRY_STATUS(note_parent_entries(parent));
  keep_inherited(parent_number, kind, slot.number, units);
  sp.keep();
  return slot.number;
}

}  // namespace ntfs_core::volume
