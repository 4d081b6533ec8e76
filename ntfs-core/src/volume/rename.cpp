// Renaming and moving: the record's matched names give way to one new POSIX
// name, and the parents' indexes follow.
#include "base/bytes.h"
#include "format/filename.h"
#include "format/index_entry.h"
#include "volume/namespace.h"
#include "volume/times.h"
#include "volume/volume.h"

namespace ntfs_core::volume {

using record::FileRecord;

namespace {

// The new $FILE_NAME value: the target's name and parent with the record's
// times and sizes as they stand.
Result<std::vector<uint8_t>> renamed_file_name(const FileRecord& target_parent,
                                               std::u16string_view name, const Stat& stat,
                                               uint64_t now) {
  uint32_t attributes = stat.attributes & kMirroredAttributes;
  if (stat.is_directory) attributes |= filename::kAttributeIndexDirectory;
  auto value = NTFS_TRY(filename::build_file_name(target_parent.reference(), name, attributes, now));
  uint8_t* p = value.data();
  // The stat's values go over what build_file_name laid down with `now`. The change time is not
  // among them, so it stays as that call left it.
  bytes::store_u64(p + filename::kCreatedOffset, stat.created);
  bytes::store_u64(p + filename::kModifiedOffset, stat.modified);
  bytes::store_u64(p + filename::kAccessedOffset, stat.accessed);
  bytes::store_u64(p + filename::kAllocatedSizeOffset, stat.allocated_size);
  bytes::store_u64(p + filename::kDataSizeOffset, stat.size);
  // This field holds a tag only for reparse points; in other $FILE_NAME values NTFS uses the same
  // bytes for the extended attribute size, so they are left alone.
  if (attributes & filename::kAttributeReparsePoint)
    bytes::store_u32(p + filename::kReparseTagOffset, stat.reparse_tag);
  return value;
}

}  // namespace

// Climbs from the target parent towards the root and refuses if the moved directory turns up,
// since that move would cut the subtree off in a loop. Moving a directory into itself fails on the
// first step, because the climb starts at the target parent itself.
Status Volume::check_not_ancestor(uint64_t moved, uint64_t target_parent) {
  uint64_t current = target_parent;
  for (unsigned step = 0; step < kAncestryLimit; ++step) {
    if (current == moved) return fail(Error::invalid_name());
    if (current == kRootRecord) return {};
    // One name is enough to climb by: an NTFS directory has no hard links, so its names share one
    // parent.
    current = NTFS_TRY(first_file_name(NTFS_TRY(read_record(current)))).parent;
  }
  // A chain this long on a damaged volume may loop back to the moved
  // directory; refusing keeps every directory off its own ancestry.
  return fail(Error::invalid_name());
}

// Works on record images first: lookups, collision checks and the new name attribute are all
// finished before begin_modification, so a bad name or an existing target fails before any index
// is edited.
Status Volume::rename(uint64_t source_parent, std::string_view source_name, uint64_t target_parent,
                      std::string_view target_name, uint64_t now) {
  if (!writing.writes_enabled) return fail(Error::not_safe_to_write(kWritesNotEnabled));
  std::lock_guard lock(namespace_mutex);
  FileRecord sp_record = NTFS_TRY(read_parent(*this, source_parent));
  std::optional<FileRecord> tp_record;
  if (target_parent != source_parent) tp_record = NTFS_TRY(read_parent(*this, target_parent));
  // One image serves both parents when they are the same record, so the
  // insertion and the removals see each other's changes.
  FileRecord& sp_dir = sp_record;
  FileRecord& tp_dir = tp_record ? *tp_record : sp_record;
  const auto target_units = NTFS_TRY(new_name_units(target_name));
  const auto source_units = bytes::utf8_to_utf16(source_name);
  if (!source_units) return fail(Error::not_found());

  const auto found = NTFS_TRY(lookup_name(sp_dir, *source_units));
  if (!found) return fail(Error::not_found());
  auto moved = NTFS_TRY(read_named_record(*found, kRenameOfSystemFile));
  const auto upcase = NTFS_TRY(this->upcase());
  // Changing "readme" to "README" in one directory finds the entry itself as the target, so this
  // case has to skip the collision check below.
  const bool case_change =
      !tp_record && collation::collate(upcase, found->file_name.name, target_units) == 0;
  if (!case_change) {
    if (NTFS_TRY(lookup_name(tp_dir, target_units))) return fail(Error::exists());
    if (moved.is_directory() && tp_record)
      NTFS_TRY_STATUS(check_not_ancestor(moved.number, target_parent));
  }
  const auto names = NTFS_TRY(matching_names(moved, source_parent, *found));
  const auto stat = NTFS_TRY(this->stat(moved));

  const auto value = NTFS_TRY(renamed_file_name(tp_dir, target_units, stat, now));
  const auto& first = names.matched.front();
  const auto attribute = NTFS_TRY(
      attribute::build_resident(attribute::kTypeFileName, "", value, first.id, true));
  NTFS_TRY_STATUS(remove_attributes(moved, names.matched));
  NTFS_TRY_STATUS(moved.replace_attribute(first.offset, first.offset, attribute));
  NTFS_TRY_STATUS(patch_change_time(moved, now));

  NTFS_TRY_STATUS(begin_modification());
  auto sp = NTFS_TRY(savepoint());
  if (case_change) {
    // Passing `found->child` keeps the subnode pointer when the entry sits in an inner index node;
    // dropping it would lose the subtree below.
    const auto in_place = index::build_entry(moved.reference(), value, found->child);
    // An overwrite fits only if the new entry has the old one's length and no second matched name
    // has an entry to remove.
    if (names.matched.size() == 1 && in_place.size() == found->entry_length) {
      NTFS_TRY_STATUS(touch_directory(sp_dir, now));
      NTFS_TRY(edit_index_node(sp_dir, found->in_block, found->block_vcn,
                               edit::Overwrite{found->entry_offset, in_place}));
      NTFS_TRY_STATUS(write_record(sp_dir));
      NTFS_TRY_STATUS(write_record(moved));
    } else {
      // The old names must go first: the new one collates equal to the found name, and the index
      // cannot hold two equal keys.
      for (const auto& n : names.matched) NTFS_TRY_STATUS(remove_name(sp_dir, n.name.name));
      NTFS_TRY_STATUS(touch_directory(sp_dir, now));
      const auto entry = index::build_entry(moved.reference(), value, std::nullopt);
      const auto plan = NTFS_TRY(insert_name(sp_dir, target_units, entry));
      NTFS_TRY_STATUS(apply_insert_plan(sp_dir, plan));
      NTFS_TRY_STATUS(write_record(moved));
    }
    NTFS_TRY_STATUS(update_parent_entries(sp_dir));
  } else {
    NTFS_TRY_STATUS(touch_directory(tp_dir, now));
    const auto entry = index::build_entry(moved.reference(), value, std::nullopt);
    const auto plan = NTFS_TRY(insert_name(tp_dir, target_units, entry));
    NTFS_TRY_STATUS(apply_insert_plan(tp_dir, plan));
    NTFS_TRY_STATUS(write_record(moved));
    // The old names are removed by name rather than through `found`, whose offsets may be stale
    // once the insertion has changed the same directory.
    for (const auto& n : names.matched) NTFS_TRY_STATUS(remove_name(sp_dir, n.name.name));
    NTFS_TRY_STATUS(touch_directory(sp_dir, now));
    NTFS_TRY_STATUS(write_record(sp_dir));
    NTFS_TRY_STATUS(update_parent_entries(sp_dir));
    if (tp_record) NTFS_TRY_STATUS(update_parent_entries(tp_dir));
  }
  // Reached only when every step has succeeded; an error return above leaves the savepoint unkept.
  sp.keep();
  return {};
}

}  // namespace ntfs_core::volume
