// Match copy shared by the LZ decoders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ntfs_core::lz {

// Copies a match of `length` bytes from `distance` bytes back. The caller has
// checked that [dst - distance, dst + length) lies in its buffer and that
// distance >= 1. Overlapping matches (distance < length) repeat their pattern,
// exactly as a byte-by-byte copy would.
inline void copy_match(uint8_t* dst, size_t distance, size_t length) {
  const uint8_t* src = dst - distance;
  if (distance >= 16 && length >= 16) {
    // Blocks of 16 never overlap their own source; the last block is aligned
    // to the match's end and rewrites bytes that already hold their value.
    size_t i = 0;
    for (; i + 16 <= length; i += 16) std::memcpy(dst + i, src + i, 16);
    if (i < length) std::memcpy(dst + length - 16, src + length - 16, 16);
    return;
  }
  for (size_t i = 0; i < length; ++i) dst[i] = src[i];
}

}  // namespace ntfs_core::lz
