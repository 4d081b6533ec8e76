// Times of a record: the patches of $STANDARD_INFORMATION and set_times.
#include "volume/namespace/times.h"

#include "base/bytes.h"
#include "format/standard_information.h"
#include "volume/core/volume.h"

namespace ntfs_core::volume {

using record::FileRecord;
namespace si = standard_information;

// Both ends count from the start of the record image, so callers can add a field's offset to the
// first and patch there.
Result<std::pair<size_t, size_t>> standard_information_range(const FileRecord& record) {
  auto info = NTFS_TRY(record.find(attribute::kTypeStandardInformation, ""));
  if (!info) return corrupt(kNoStandardInformation);
  if (info->is_non_resident) return corrupt(attribute::kExpectedResident);
  const auto range = NTFS_TRY(info->resident_range());
  if (range.second - range.first < si::kParsedSize) return corrupt(bytes::kFieldOutOfBounds);
  return range;
}

Status patch_times(FileRecord& record, const TimePatch& times) {
  const size_t value = NTFS_TRY(standard_information_range(record)).first;
  const std::pair<size_t, std::optional<uint64_t>> fields[] = {
      {si::kCreatedOffset, times.created},
      {si::kModifiedOffset, times.modified},
      {si::kMftChangedOffset, times.mft_changed},
      {si::kAccessedOffset, times.accessed},
  };
  // Checked whole first, so a failure leaves the image as it was.
  if (value + si::kAttributesOffset > record.used) return corrupt(record::kRecordPatchOutOfRange);
  for (const auto& [offset, time] : fields) {
    if (!time) continue;
    uint8_t bytes[8];
    bytes::store_u64(bytes, *time);
    NTFS_TRY_STATUS(record.patch(value + offset, value + offset + 8, bytes));
  }
  return {};
}

Status touch_directory(FileRecord& record, uint64_t time) {
  return patch_times(record, TimePatch{std::nullopt, time, time, time});
}

Status patch_change_time(FileRecord& record, uint64_t time) {
  return patch_times(record, TimePatch{std::nullopt, std::nullopt, time, std::nullopt});
}

Status change_file_attributes(FileRecord& record, uint32_t set, uint32_t clear) {
  const size_t at = NTFS_TRY(standard_information_range(record)).first + si::kAttributesOffset;
  // The load below reads the image directly, so the end of the field is checked before it.
  if (at + 4 > record.used) return corrupt(record::kRecordPatchOutOfRange);
  uint8_t value[4];
  // Clearing comes first, so a bit in both masks ends up set: 0x21 with clear 0x21 and set 0x01
  // gives 0x01.
  bytes::store_u32(value, (bytes::load_u32(record.data.data() + at) & ~clear) | set);
  return record.patch(at, at + 4, value);
}

Status Volume::set_times(uint64_t number, std::optional<uint64_t> created,
                         std::optional<uint64_t> modified, std::optional<uint64_t> accessed,
                         uint64_t now) {
  if (!writing.writes_enabled) return fail(Error::not_safe_to_write(kWritesNotEnabled));
  auto record = NTFS_TRY(read_record(number));
  // An extension record, one with a base reference, is refused like a free one.
  if (!record.is_in_use() || record.base_reference() != 0) return fail(Error::not_found());
  // The third field is the MFT-changed time, so it takes now, whichever times the caller gave.
  // Only the image in memory changes here, so a damaged attribute fails before the modification
  // begins.
  NTFS_TRY_STATUS(patch_times(record, {created, modified, now, accessed}));
  NTFS_TRY_STATUS(begin_modification());
  // keep is reached only after both the record write and the note for its parents have succeeded;
  // a failure in either returns before it.
  auto sp = NTFS_TRY(savepoint());
  NTFS_TRY_STATUS(write_record(record));
  // Index entries in the parent directories hold copies of these times, so writing the record
  // alone would leave them out of date.
  NTFS_TRY_STATUS(note_parent_entries(record));
  sp.keep();
  return {};
}

}  // namespace ntfs_core::volume
