/*
 * Swaps the last word of each sector with a copy kept in the array near the start of the buffer.
 * Both directions first have locate check the array against the buffer's size, then walk the
 * sectors in step with the saved words. protect_with prepares a buffer for disk, and apply_fixups
 * reverses it after a read.
 */
#include "format/update_sequence.h"

#include "base/bytes.h"

namespace ntfs_core::record {

ArrayPlace array_place(std::span<const uint8_t> buffer) {
  return {bytes::load_u16(buffer.data() + kArrayOffsetField),
          bytes::load_u16(buffer.data() + kArrayCountField)};
}

namespace {

// Validates the array's place in `buffer`.
Result<ArrayPlace> locate(std::span<const uint8_t> buffer) {
  if (buffer.size() < 8) return corrupt(bytes::kFieldOutOfBounds);
  ArrayPlace a = array_place(buffer);
  // The array must protect every sector of the structure: a count that
  // covers fewer would leave a torn write in the rest undetected.
  if (a.count < 2 || uint64_t(a.count - 1) * kSectorSize != buffer.size())
    return corrupt(kUpdateSequenceArray);
  // An array reaching past 510 would overlap the first sector's end word, which stamping
  // overwrites.
  if (a.offset < kMinArrayOffset || a.end() > kArrayLimit) return corrupt(kUpdateSequenceArray);
  return a;
}

}  // namespace

Status apply_fixups(std::span<uint8_t> buffer) {
  auto a = NTFS_TRY(locate(buffer));
  uint8_t* p = buffer.data();
  uint16_t usn = bytes::load_u16(p + a.offset);
  for (uint32_t k = 0; k + 1 < a.count; ++k) {
    uint8_t* end = p + size_t(k) * kSectorSize + kSectorSize - 2;
    if (bytes::load_u16(end) != usn) return corrupt(kUpdateSequenceMismatch);
    bytes::store_u16(end, bytes::load_u16(p + a.offset + 2 * (k + 1)));
  }
  return {};
}

Status protect_with(std::span<uint8_t> buffer, unsigned advance) {
  auto a = NTFS_TRY(locate(buffer));
  uint8_t* p = buffer.data();
  // The sum wraps in 16 bits: 0xFFFF advanced by 1 gives 0, which becomes 1.
  uint16_t n = uint16_t(bytes::load_u16(p + a.offset) + advance);
  if (n == 0) n = 1;
  bytes::store_u16(p + a.offset, n);
  for (uint32_t k = 0; k + 1 < a.count; ++k) {
    uint8_t* end = p + size_t(k) * kSectorSize + kSectorSize - 2;
    // Saved before the stamp below, or the array would receive the number instead of the real
    // word.
    bytes::store_u16(p + a.offset + 2 * (k + 1), bytes::load_u16(end));
    bytes::store_u16(end, n);
  }
  return {};
}

}  // namespace ntfs_core::record
