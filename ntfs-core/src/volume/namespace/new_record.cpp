// A new file or directory record with its index entry, and the checks of
// the parent and the new name that create, remove and rename share.
#include "base/bytes.h"
#include "format/filename.h"
#include "format/index_entry.h"
#include "format/index_root.h"
#include "format/standard_information.h"
#include "volume/namespace/namespace.h"
#include "volume/namespace/times.h"
#include "volume/core/volume.h"

namespace ntfs_core::volume {

using attribute::kTypeData;
using attribute::kTypeFileName;
using attribute::kTypeIndexRoot;
using attribute::kTypeStandardInformation;
using record::FileRecord;

Result<FileRecord> read_parent(Volume& v, uint64_t number) {
  auto parent = NTFS_TRY(v.read_record(number));
  // An extension record has a nonzero base reference and cannot stand for the directory itself.
  if (!parent.is_in_use() || !parent.is_directory() || parent.base_reference() != 0)
    return fail(Error::not_found());
  return parent;
}

Result<std::u16string> new_name_units(std::string_view name) {
  auto units = bytes::utf8_to_utf16(name);
  if (!units || !filename::is_valid_name(*units)) return fail(Error::invalid_name());
  return std::move(*units);
}

Result<std::vector<uint8_t>> empty_index_root_like(Volume& v, const FileRecord& parent) {
  // Goes through the file's whole set of records, because a large directory may keep its root in
  // an extension record.
  const auto file = NTFS_TRY(v.file_records(parent));
  const auto root = NTFS_TRY(index_root_of(file));
  return index::empty_root_value(NTFS_TRY(root.attribute.resident_value()));
}

// Builds everything in memory and writes nothing; the caller sets the record's bit and writes the
// record and the entry.
Result<NewRecord> build_new_record(const FileRecord& parent, FreeRecord slot,
                                   std::u16string_view name, NodeKind kind,
                                   const InheritedSecurity& security,
                                   uint64_t now, uint32_t record_size,
                                   std::span<const uint8_t> index_root) {
  const bool directory = kind == NodeKind::Directory;
  // This one value serves as both the $FILE_NAME attribute and the index key, so the two start out
  // identical. The directory flag goes only here, not into $STANDARD_INFORMATION.
  const auto file_name = NTFS_TRY(filename::build_file_name(
      parent.reference(), name, directory ? filename::kAttributeIndexDirectory : kAttributeArchive,
      now));
  const auto info = standard_information::build_standard_information(
      directory ? 0 : kAttributeArchive, security.id, now);
  // Attributes are pushed in ascending type order, as NTFS keeps them in a record; a new one has
  // to go in at its type's place.
  std::vector<std::vector<uint8_t>> attributes;
  attributes.push_back(NTFS_TRY(attribute::build_resident(kTypeStandardInformation, "", info, 0, false)));
  attributes.push_back(NTFS_TRY(attribute::build_resident(kTypeFileName, "", file_name, 1, true)));
  if (!security.descriptor.empty())
    attributes.push_back(NTFS_TRY(attribute::build_resident(kTypeSecurityDescriptor, "",
                                                            security.descriptor, 2, false)));
  // Ids follow the position: the last attribute gets 2 without a security descriptor and 3 with
  // one, so ids stay unique.
  const auto id = uint16_t(attributes.size());
  if (directory) {
    std::vector<uint8_t> root(index_root.begin(), index_root.end());
    if (root.empty()) {
      // Searches the parent's own record only, so a parent whose root lies in an extension record
      // needs `index_root` passed in.
      const auto parent_root = NTFS_TRY(find_index_root(parent));
      root = NTFS_TRY(index::empty_root_value(NTFS_TRY(parent_root.resident_value())));
    }
    attributes.push_back(NTFS_TRY(attribute::build_resident(kTypeIndexRoot, kIndexName, root, id, false)));
  } else {
    // A file starts with an empty resident unnamed stream.
    attributes.push_back(NTFS_TRY(attribute::build_resident(kTypeData, "", {}, id, false)));
  }
  NewRecord out;
  out.record = NTFS_TRY(FileRecord::create(record_size, slot.number, slot.sequence, directory, attributes));
  // Must follow the record's creation, since the reference carries the slot's number and sequence.
  // The entry has no child, and lookups later compare that sequence with the record's.
  out.entry = index::build_entry(out.record.reference(), file_name, std::nullopt);
  return out;
}

}  // namespace ntfs_core::volume
