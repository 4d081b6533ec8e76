// Match copies shared by the LZ decoders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ntfs_core::lz {

// Spare bytes past a match's end that copy_match_fast may overwrite.
inline constexpr size_t kCopySlack = 16;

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
  if (distance == 1) {
    std::memset(dst, *src, length);
    return;
  }
  for (size_t i = 0; i < length; ++i) dst[i] = src[i];
}

// The same result as copy_match, but when at least kCopySlack bytes of the
// buffer follow the match (dst + length + kCopySlack <= limit) it copies in
// whole 8- or 16-byte steps and may scribble on those bytes. Callers use it
// where later output overwrites them, or clear them afterwards.
inline void copy_match_fast(uint8_t* dst, size_t distance, size_t length, const uint8_t* limit) {
  if (size_t(limit - dst) < length + kCopySlack) {
    copy_match(dst, distance, length);
    return;
  }
  const uint8_t* src = dst - distance;
  uint8_t* const end = dst + length;
  if (distance >= 16) {
    // Each step reads only bytes that earlier steps (or the history) hold.
    do {
      std::memcpy(dst, src, 16);
      dst += 16;
      src += 16;
    } while (dst < end);
  } else if (distance >= 8) {
    do {
      std::memcpy(dst, src, 8);
      dst += 8;
      src += 8;
    } while (dst < end);
  } else if (distance == 1) {
    std::memset(dst, *src, length);
  } else {
    // A close repeat has the period `distance`, so also any multiple of it:
    // after the first period - distance bytes, copy 8 bytes at a time from
    // `period` (8 to 14) bytes back.
    static constexpr uint8_t kPeriod[8] = {0, 8, 8, 9, 8, 10, 12, 14};
    const size_t period = kPeriod[distance];
    uint8_t* const head = dst + (period - distance);
    while (dst < end && dst < head) {
      *dst = *(dst - distance);
      ++dst;
    }
    while (dst < end) {
      std::memcpy(dst, dst - period, 8);
      dst += 8;
    }
  }
}

}  // namespace ntfs_core::lz
