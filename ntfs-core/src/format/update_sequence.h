// Update-sequence (multi-sector transfer) protection of FILE records, index
// blocks and log restart pages: the last u16 of every 512-byte sector is
// replaced on disk by the update sequence number, and the real words are kept
// in the array at offset u (u16 at 4), whose count c (u16 at 6) is 1 + the
// number of protected sectors.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"

namespace ntfs_core::record {

inline constexpr const char* kUpdateSequenceArray = "update sequence array";
inline constexpr const char* kUpdateSequenceMismatch = "update sequence mismatch";

inline constexpr size_t kSectorSize = 512;
// The array must start past the signature, offset and count fields (which
// protecting would otherwise overwrite) and end before the first sector end.
inline constexpr uint32_t kMinArrayOffset = 8;
inline constexpr uint32_t kArrayLimit = 510;
inline constexpr size_t kArrayOffsetField = 4;
inline constexpr size_t kArrayCountField = 6;

// Where the array lies in a buffer of at least 8 bytes: [offset, end).
struct ArrayPlace {
  uint32_t offset;
  uint32_t count;
  uint64_t end() const { return offset + 2 * uint64_t(count); }
};
ArrayPlace array_place(std::span<const uint8_t> buffer);

// Checks every protected sector end against the update sequence number and
// puts the saved words back. The array must cover the whole buffer (its
// length is count - 1 sectors). On a mismatch the earlier sectors stay restored.
Status apply_fixups(std::span<uint8_t> buffer);

// Advances the update sequence number by `advance` (0 or 1; never 0 on disk)
// and saves and stamps the sector ends.
Status protect_with(std::span<uint8_t> buffer, unsigned advance);
inline Status protect(std::span<uint8_t> buffer) { return protect_with(buffer, 1); }

}  // namespace ntfs_core::record
