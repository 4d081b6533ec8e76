/*
 * Keeps one MFT record in memory with its fix-ups undone, and its header in step with edits.
 * parse() or create() yields the record, the edits change `data`, and to_disk() or
 * to_disk_same_sequence() makes the protected copy that can be written. A replacement of a
 * different size moves everything behind it, so offsets taken earlier must be looked up again.
 */
#include "format/record.h"

#include <cstring>

#include "base/bytes.h"

namespace ntfs_core::record {

using bytes::load_u16;
using bytes::load_u32;
using bytes::load_u64;
using bytes::store_u16;
using bytes::store_u32;
using bytes::store_u64;

namespace {

constexpr char kFileMagic[4] = {'F', 'I', 'L', 'E'};
constexpr char kBadMagic[4] = {'B', 'A', 'A', 'D'};

// A field beyond the end of a short buffer reads as 0, so the accessors need no error path and
// such a record counts as not in use.
uint16_t header_u16(const std::vector<uint8_t>& d, size_t offset) {
  return bytes::fits(d.size(), offset, 2) ? load_u16(d.data() + offset) : 0;
}

}  // namespace

Result<FileRecord> FileRecord::parse(std::vector<uint8_t> buffer, uint64_t number) {
  if (buffer.size() < 4) return corrupt(kFileRecordSignature);
  // Tested before the fix-ups so that a record marked bad is reported as that and not as a fix-up
  // failure.
  if (std::memcmp(buffer.data(), kBadMagic, 4) == 0) return corrupt(kFileRecordMarkedBad);
  if (std::memcmp(buffer.data(), kFileMagic, 4) != 0) return corrupt(kFileRecordSignature);
  NTFS_TRY_STATUS(apply_fixups(buffer));
  if (buffer.size() < kUsedOffset + 4) return corrupt(bytes::kFieldOutOfBounds);
  size_t first = load_u16(buffer.data() + kFirstAttributeOffset);
  size_t used = load_u32(buffer.data() + kUsedOffset);
  // The minimum is 42, but together with the multiple-of-8 test the smallest offset that passes is
  // 48.
  if (first % 8 != 0 || first < kMinFirstAttribute || first >= used)
    return corrupt(kFileRecordAttributeOffset);
  if (used > buffer.size()) return corrupt(kFileRecordUsedSize);
  // The array must lie between the header fields and the first attribute:
  // protecting the record for a write rewrites it, which would otherwise
  // change the header or attribute bytes that were just read.
  const ArrayPlace array = array_place(buffer);
  if (array.offset < kMinFirstAttribute || array.end() > first) return corrupt(kUpdateSequenceArray);
  // Records whose array starts past the header's record-number field (the
  // NTFS 3.1 layout) carry their own number: another number means the record
  // was read from the wrong place, and writing it back would overwrite
  // another record. Formatters leave 0 in records never used.
  if (array.offset >= kRecordNumberOffset + 4) {
    const uint32_t stored = load_u32(buffer.data() + kRecordNumberOffset);
    const bool in_use = load_u16(buffer.data() + kFlagsOffset) & kFlagInUse;
    // Only the low 32 bits of the number are compared. A stored 0 in record 70 is accepted while
    // the record is free and refused once it is in use.
    if (stored != uint32_t(number) && (stored != 0 || in_use)) return corrupt(kFileRecordNumber);
  }
  return FileRecord{std::move(buffer), number, first, used};
}

Result<FileRecord> FileRecord::create(uint32_t size, uint64_t number, uint16_t sequence,
                                      bool is_directory,
                                      std::span<const std::vector<uint8_t>> attributes) {
  // The array starts at 48 and takes 2 bytes per sector plus 2, and the first attribute follows at
  // the next multiple of 8. With 512-byte sectors, 1024 bytes give an array end of 54 and first =
  // 56; 4096 bytes give 66 and 72.
  size_t first = 56 + 8 * (size_t(size) / 2048);
  // The extra 8 bytes hold the 4-byte end marker and its padding. The sum is 64 bits wide and is
  // compared with the size before it is narrowed for the header.
  uint64_t used = first + 8;
  for (const auto& a : attributes) used += a.size();
  if (size % kSectorSize != 0 || size < used) return unsupported(kRecordFull);

  std::vector<uint8_t> d(size, 0);
  uint8_t* p = d.data();
  std::memcpy(p, kFileMagic, 4);
  store_u16(p + kArrayOffsetField, uint16_t(kBuiltArrayOffset));
  store_u16(p + kArrayCountField, uint16_t(size / kSectorSize + 1));
  store_u16(p + kSequenceOffset, sequence);
  store_u16(p + kLinkCountOffset, 1);
  store_u16(p + kFirstAttributeOffset, uint16_t(first));
  store_u16(p + kFlagsOffset, uint16_t(kFlagInUse | (is_directory ? kFlagDirectory : 0)));
  store_u32(p + kUsedOffset, uint32_t(used));
  store_u32(p + kAllocatedOffset, size);
  // The attributes already use identifiers 0 to n - 1, so the count is the next free one.
  store_u16(p + kNextAttributeIdOffset, uint16_t(attributes.size()));
  store_u32(p + kRecordNumberOffset, uint32_t(number));
  size_t at = first;
  for (const auto& a : attributes) {
    std::memcpy(p + at, a.data(), a.size());
    at += a.size();
  }
  store_u32(p + at, attribute::kEndMarker);
  return FileRecord{std::move(d), number, first, size_t(used)};
}

Result<std::vector<uint8_t>> FileRecord::to_disk() const {
  // Protection overwrites sector ends, so it is applied to a copy; `data` stays readable and can
  // be edited further.
  std::vector<uint8_t> copy = data;
  NTFS_TRY_STATUS(protect_with(copy, 1));
  return copy;
}

Result<std::vector<uint8_t>> FileRecord::to_disk_same_sequence() const {
  std::vector<uint8_t> copy = data;
  NTFS_TRY_STATUS(protect_with(copy, 0));
  return copy;
}

// Not finding the attribute is a success holding an empty optional, so callers must test both
// layers. A damaged attribute met before the match ends the search with its error.
Result<std::optional<attribute::Attribute>> FileRecord::find(uint32_t type_code,
                                                             std::string_view name) const {
  auto it = attributes();
  while (auto next = it.next(type_code)) {
    if (!*next) return tl::unexpected(next->error());
    auto& a = **next;
    if (a.name_is(name)) return std::optional(std::move(a));
  }
  return std::optional<attribute::Attribute>();
}

Status FileRecord::replace_attribute(size_t start, size_t end, std::span<const uint8_t> bytes) {
  if (bytes.size() % 8 != 0 || start < first_attribute || start > end || end > used ||
      used > data.size())
    return corrupt(kAttributeReplacementOutOfRange);
  // Empty `bytes` deletes the range and start == end inserts. With used 400, replacing [120, 160)
  // by 56 bytes gives 416, and the 240-byte tail, end marker included, moves from 160 to 176.
  size_t new_used = used - (end - start) + bytes.size();
  if (new_used > data.size()) return unsupported(kRecordFull);
  uint8_t* p = data.data();
  // The tail must move before the new bytes are copied, or a longer replacement would overwrite
  // it. For the same reason `bytes` must not view this record's own data.
  std::memmove(p + start + bytes.size(), p + end, used - end);
  if (!bytes.empty()) std::memcpy(p + start, bytes.data(), bytes.size());
  // Clears what a shrinking edit leaves of the old tail.
  std::memset(p + new_used, 0, data.size() - new_used);
  used = new_used;
  store_u32(p + kUsedOffset, uint32_t(used));
  return {};
}

// Unlike replace_attribute(), this accepts a range in the header. The members `first_attribute`
// and `used` are not reloaded, so patching their header fields would put them out of step.
Status FileRecord::patch(size_t start, size_t end, std::span<const uint8_t> bytes) {
  if (start > end || end > used || used > data.size() || bytes.size() != end - start)
    return corrupt(kRecordPatchOutOfRange);
  if (!bytes.empty()) std::memcpy(data.data() + start, bytes.data(), bytes.size());
  return {};
}

uint64_t FileRecord::base_record() const {
  if (data.size() < kBaseReferenceOffset + 8) return 0;
  // The upper 16 bits of a reference are the sequence number: 0x0003000000000045 gives record
  // 0x45.
  return load_u64(data.data() + kBaseReferenceOffset) & kRecordNumberMask;
}

uint64_t FileRecord::base_reference() const {
  if (data.size() < kBaseReferenceOffset + 8) return 0;
  return load_u64(data.data() + kBaseReferenceOffset);
}

void FileRecord::make_extension(uint64_t base_reference) {
  if (data.size() < kBaseReferenceOffset + 8) return;
  store_u64(data.data() + kBaseReferenceOffset, base_reference);
  // create() sets a link count of 1, which an extension record must not keep.
  set_link_count(0);
}

void FileRecord::set_link_count(uint16_t count) {
  if (data.size() >= kLinkCountOffset + 2) store_u16(data.data() + kLinkCountOffset, count);
}

uint16_t FileRecord::link_count() const { return header_u16(data, kLinkCountOffset); }

Result<uint16_t> FileRecord::take_attribute_id() {
  const uint16_t id = NTFS_TRY(bytes::u16_at(data, kNextAttributeIdOffset));
  // The counter cannot pass 0xFFFF without wrapping to an identifier that an
  // attribute of this record may still hold.
  if (id == kLastAttributeId) return unsupported(kRecordFull);
  // The identifier is used up here even if the caller's later edit fails. The highest one handed
  // out is 0xFFFE.
  store_u16(data.data() + kNextAttributeIdOffset, uint16_t(id + 1));
  return id;
}

bool FileRecord::is_in_use() const { return header_u16(data, kFlagsOffset) & kFlagInUse; }
bool FileRecord::is_directory() const { return header_u16(data, kFlagsOffset) & kFlagDirectory; }
uint16_t FileRecord::sequence() const { return header_u16(data, kSequenceOffset); }

void FileRecord::mark_free() {
  if (data.size() < kFlagsOffset + 2) return;
  store_u16(data.data() + kFlagsOffset, uint16_t(load_u16(data.data() + kFlagsOffset) & ~kFlagInUse));
  uint16_t seq = uint16_t(sequence() + 1);
  // Advancing the sequence makes references to the freed file stale. 0 is skipped, so 0xFFFF is
  // followed by 1.
  store_u16(data.data() + kSequenceOffset, seq == 0 ? 1 : seq);
}

}  // namespace ntfs_core::record
