// Renaming and moving: the record's matched names give way to one new POSIX
// name, and the parents' indexes follow. A name that exists is replaced in
// the same change when it names another item of the moved item's kind (a
// file, or an empty directory); an item that loses its last name that way
// moves to its orphan name in the root, so that its record and data outlive
// the change until whoever still uses it removes that name.
#include <algorithm>
#include <map>

#include "base/bytes.h"
#include "format/filename.h"
#include "format/index_entry.h"
#include "volume/namespace/namespace.h"
#include "volume/namespace/times.h"
#include "volume/core/volume.h"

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
  bytes::store_u64(p + filename::kCreatedOffset, stat.created);
  bytes::store_u64(p + filename::kModifiedOffset, stat.modified);
  bytes::store_u64(p + filename::kAccessedOffset, stat.accessed);
  bytes::store_u64(p + filename::kAllocatedSizeOffset, stat.allocated_size);
  bytes::store_u64(p + filename::kDataSizeOffset, stat.size);
  if (attributes & filename::kAttributeReparsePoint)
    bytes::store_u32(p + filename::kReparseTagOffset, stat.reparse_tag);
  return value;
}

// The matched names give way to one new $FILE_NAME value (a name in
// `parent`), which takes the first one's place and attribute id: the value,
// made from the record as it then stands, and the records left to write
// (`record` becomes the new base record). A record with no room for a longer
// name first moves its largest resident stream, contents included, to
// clusters of its own, then moves attributes out to extension records
// (inside the caller's savepoint).
struct Renamed {
  std::vector<uint8_t> value;
  DataLayout changes;
};

Result<Renamed> rename_in_image(Volume& v, FileRecord& record, const std::vector<FileNameAt>& matched,
                                const FileRecord& parent, std::u16string_view name, uint64_t now) {
  const auto& first = matched.front();
  bool relocate = false;
  for (;;) {
    auto value = NTFS_TRY(renamed_file_name(parent, name, NTFS_TRY(v.stat(record)), now));
    const auto attribute = NTFS_TRY(
        attribute::build_resident(attribute::kTypeFileName, "", value, first.at.id, true));
    auto file = NTFS_TRY(v.file_records(record));
    NTFS_TRY_STATUS(file.replace(first.at, attribute));
    for (size_t i = 1; i < matched.size(); ++i) NTFS_TRY_STATUS(file.remove(matched[i].at));
    Renamed out{std::move(value), {}};
    const auto placed = file.settle(out.changes, relocate);
    if (placed) {
      record = file.base();
      NTFS_TRY_STATUS(patch_change_time(record, now));
      return out;
    }
    if (!record::is_record_full(placed) || relocate) return fail(placed.error());
    if (!NTFS_TRY(v.move_stream_out(record, true))) relocate = true;
  }
}

// One image per directory record the rename changes: a directory that plays
// two parts (source and target parent, or the root that takes a replaced
// item) is changed in one image, so every change sees the others.
class DirectoryImages {
 public:
  explicit DirectoryImages(Volume& v) : v_(v) {}
  // The image, read (and found a directory) on first use; it stays put.
  Result<FileRecord*> get(uint64_t number) {
    auto it = images_.find(number);
    if (it == images_.end()) it = images_.emplace(number, NTFS_TRY(read_parent(v_, number))).first;
    return &it->second;
  }

 private:
  Volume& v_;
  std::map<uint64_t, FileRecord> images_;
};

// The item a rename replaces: its record and the names it loses.
struct Replaced {
  FileRecord record;
  MatchedNames names;
};

Result<MatchedNames> names_of(Volume& v, const FileRecord& record, uint64_t directory,
                              const NameLookup& found) {
  const auto file = NTFS_TRY(v.file_records(record));
  return v.matching_names(file, directory, found);
}

// The existing entry may be replaced by the moved item: another item of its
// kind, an empty directory for a directory. Another name of the moved item
// itself, a system file, the attached journal's file or an item under its
// own orphan name (which it would keep): Exists, as for a kind that
// differs; a directory with entries: NotEmpty.
Result<Replaced> replaceable(Volume& v, const NameLookup& existing, const FileRecord& moved,
                             uint64_t directory) {
  if (existing.record == moved.number || existing.record < kFirstUserRecord ||
      !v.refuse_journal_file(existing.record))
    return fail(Error::exists());
  if (directory == kRootRecord &&
      collation::collate(NTFS_TRY(v.upcase()), existing.file_name.name, orphan_name(existing.record)) == 0)
    return fail(Error::exists());
  auto record = NTFS_TRY(v.read_named_record(existing, kRenameOfSystemFile));
  if (record.is_directory() != moved.is_directory()) return fail(Error::exists());
  if (record.is_directory() && !NTFS_TRY(v.is_directory_empty(record))) return fail(Error::not_empty());
  auto names = NTFS_TRY(names_of(v, record, directory, existing));
  return Replaced{std::move(record), std::move(names)};
}

// Takes the replaced item's entries out of the directory. With other names
// left it only loses these; with none it moves to its orphan name in the
// root.
Status take_replaced(Volume& v, DirectoryImages& dirs, FileRecord& directory, Replaced& r,
                     uint64_t now) {
  for (const auto& n : r.names.matched) NTFS_TRY_STATUS(v.remove_name(directory, n.name.name));
  if (r.names.remaining > 0) {
    auto file = NTFS_TRY(v.file_records(r.record));
    NTFS_TRY_STATUS(remove_attributes(file, r.names.matched));
    file.base().set_link_count(uint16_t(std::min<size_t>(r.names.remaining, UINT16_MAX)));
    return v.write_file_records(file);
  }
  FileRecord& root = *NTFS_TRY(dirs.get(kRootRecord));
  const auto name = orphan_name(r.record.number);
  const auto renamed = NTFS_TRY(rename_in_image(v, r.record, r.names.matched, root, name, now));
  const auto entry = index::build_entry(r.record.reference(), renamed.value, std::nullopt);
  const auto plan = NTFS_TRY(v.insert_name(root, name, entry));
  NTFS_TRY_STATUS(v.apply_insert_plan(root, plan));
  return v.apply_layout(r.record, renamed.changes);
}

}  // namespace

std::u16string orphan_name(uint64_t record) {
  std::u16string name(kOrphanPrefix);
  for (char c : std::to_string(record)) name.push_back(char16_t(c));
  return name;
}

Status Volume::check_not_ancestor(uint64_t moved, uint64_t target_parent) {
  uint64_t current = target_parent;
  for (unsigned step = 0; step < kAncestryLimit; ++step) {
    if (current == moved) return fail(Error::invalid_name());
    if (current == kRootRecord) return {};
    current = NTFS_TRY(first_file_name(NTFS_TRY(read_record(current)))).parent;
  }
  // A chain this long on a damaged volume may loop back to the moved
  // directory; refusing keeps every directory off its own ancestry.
  return fail(Error::invalid_name());
}

Status Volume::rename(uint64_t source_parent, std::string_view source_name, uint64_t target_parent,
                      std::string_view target_name, uint64_t now) {
  if (!writing.writes_enabled) return fail(Error::not_safe_to_write(kWritesNotEnabled));
  std::lock_guard lock(namespace_mutex);
  DirectoryImages dirs(*this);
  FileRecord& sp_dir = *NTFS_TRY(dirs.get(source_parent));
  FileRecord& tp_dir = *NTFS_TRY(dirs.get(target_parent));
  const bool same_parent = source_parent == target_parent;
  const auto target_units = NTFS_TRY(new_name_units(target_name));
  const auto source_units = bytes::utf8_to_utf16(source_name);
  if (!source_units) return fail(Error::not_found());

  const auto found = NTFS_TRY(lookup_name(sp_dir, *source_units));
  if (!found) return fail(Error::not_found());
  auto moved = NTFS_TRY(read_named_record(*found, kRenameOfSystemFile));
  const auto upcase = NTFS_TRY(this->upcase());
  const bool case_change =
      same_parent && collation::collate(upcase, found->file_name.name, target_units) == 0;
  std::optional<Replaced> replaced;
  // Where the new entry goes when the target name is free: the descent
  // that finds that out serves the insertion too (nothing before it
  // changes the target's index).
  std::optional<std::pair<DirectoryIndex, IndexPath>> target_path;
  if (!case_change) {
    if (moved.is_directory() && !same_parent)
      NTFS_TRY_STATUS(check_not_ancestor(moved.number, target_parent));
    auto free_path = insertion_path(tp_dir, target_units);
    if (free_path) {
      target_path = std::move(*free_path);
    } else if (free_path.error().kind() != ErrorKind::Exists) {
      return fail(free_path.error());
    } else {
      const auto existing = NTFS_TRY(lookup_name(tp_dir, target_units));
      if (!existing) return fail(Error::exists());
      replaced = NTFS_TRY(replaceable(*this, *existing, moved, target_parent));
    }
  }
  const auto names = NTFS_TRY(names_of(*this, moved, source_parent, *found));

  NTFS_TRY_STATUS(begin_modification());
  auto sp = NTFS_TRY(savepoint());
  const auto renamed = NTFS_TRY(rename_in_image(*this, moved, names.matched, tp_dir, target_units, now));
  const auto& value = renamed.value;
  if (case_change) {
    const auto in_place = index::build_entry(moved.reference(), value, found->child);
    if (names.matched.size() == 1 && in_place.size() == found->entry_length) {
      NTFS_TRY_STATUS(touch_directory(sp_dir, now));
      NTFS_TRY(edit_index_node(sp_dir, found->in_block, found->block_vcn,
                               edit::Overwrite{found->entry_offset, in_place}));
      NTFS_TRY_STATUS(write_record(sp_dir));
      NTFS_TRY_STATUS(apply_layout(moved, renamed.changes));
    } else {
      for (const auto& n : names.matched) NTFS_TRY_STATUS(remove_name(sp_dir, n.name.name));
      NTFS_TRY_STATUS(touch_directory(sp_dir, now));
      const auto entry = index::build_entry(moved.reference(), value, std::nullopt);
      const auto plan = NTFS_TRY(insert_name(sp_dir, target_units, entry));
      NTFS_TRY_STATUS(apply_insert_plan(sp_dir, plan));
      NTFS_TRY_STATUS(apply_layout(moved, renamed.changes));
    }
    NTFS_TRY_STATUS(note_parent_entries(sp_dir));
  } else {
    // The replaced entry leaves before the new one comes in under its name.
    if (replaced) NTFS_TRY_STATUS(take_replaced(*this, dirs, tp_dir, *replaced, now));
    NTFS_TRY_STATUS(touch_directory(tp_dir, now));
    const auto entry = index::build_entry(moved.reference(), value, std::nullopt);
    const auto plan = NTFS_TRY(target_path ? insert_along(tp_dir, target_path->first,
                                                          std::move(target_path->second), entry)
                                           : insert_name(tp_dir, target_units, entry));
    NTFS_TRY_STATUS(apply_insert_plan(tp_dir, plan));
    NTFS_TRY_STATUS(apply_layout(moved, renamed.changes));
    for (const auto& n : names.matched) NTFS_TRY_STATUS(remove_name(sp_dir, n.name.name));
    NTFS_TRY_STATUS(touch_directory(sp_dir, now));
    NTFS_TRY_STATUS(write_record(sp_dir));
    // Every directory image is written: the refreshes read them back.
    NTFS_TRY_STATUS(note_parent_entries(sp_dir));
    if (!same_parent) NTFS_TRY_STATUS(note_parent_entries(tp_dir));
  }
  sp.keep();
  return {};
}

}  // namespace ntfs_core::volume
