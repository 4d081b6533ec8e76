// The $STANDARD_INFORMATION value: a file's four times and its attributes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace ntfs_core::standard_information {

inline constexpr size_t kCreatedOffset = 0;
inline constexpr size_t kModifiedOffset = 8;
inline constexpr size_t kMftChangedOffset = 16;
inline constexpr size_t kAccessedOffset = 24;
inline constexpr size_t kAttributesOffset = 32;
inline constexpr size_t kSecurityIdOffset = 52;
// Only the times and attributes are read, so the older 48-byte form parses.
inline constexpr size_t kParsedSize = 36;
inline constexpr size_t kBuiltSize = 72;

struct StandardInformation {
  uint64_t created = 0;
  uint64_t modified = 0;
  uint64_t mft_changed = 0;
  uint64_t accessed = 0;
  uint32_t attributes = 0;

  static Result<StandardInformation> parse(std::span<const uint8_t> value);
};

// A 72-byte value with all four times set to `time`; versions, owner, quota
// and update sequence number zero.
std::vector<uint8_t> build_standard_information(uint32_t attributes, uint32_t security_id,
                                                uint64_t time);

}  // namespace ntfs_core::standard_information
