// Bounded little-endian field readers and writers over byte spans.
//
// Every parser reads its fields through these readers, so a field that does
// not fit its buffer is Corrupt "field out of bounds" and never a stray read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ntfs_core::bytes {

using ByteSpan = std::span<const uint8_t>;
using MutableByteSpan = std::span<uint8_t>;

inline constexpr const char* kFieldOutOfBounds = "field out of bounds";

// True when [offset, offset + width) lies inside a buffer of `size` bytes;
// formed so that it cannot wrap.
constexpr bool fits(size_t size, uint64_t offset, uint64_t width) {
  return offset <= size && width <= size - offset;
}

Result<uint16_t> u16_at(ByteSpan b, uint64_t offset);
Result<uint32_t> u32_at(ByteSpan b, uint64_t offset);
Result<uint64_t> u64_at(ByteSpan b, uint64_t offset);

// Little-endian UTF-16 to UTF-8; a trailing odd byte is ignored and unpaired
// surrogates become U+FFFD. Never fails.
std::string utf16le_lossy(ByteSpan b);

// UTF-8 to UTF-16 code units (code points above U+FFFF as surrogate pairs).
// Returns none for input that is not well-formed UTF-8.
std::optional<std::u16string> utf8_to_utf16(std::string_view s);

// UTF-16 code units to UTF-8 (unpaired surrogates become U+FFFD).
std::string utf16_to_utf8(std::u16string_view s);
// The same into `out` (replacing its contents), reusing its capacity.
void utf16_to_utf8(std::u16string_view s, std::string& out);

// Unchecked little-endian loads and stores for callers that checked bounds.
inline uint16_t load_u16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t load_u32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t load_u64(const uint8_t* p) { return uint64_t(load_u32(p)) | (uint64_t(load_u32(p + 4)) << 32); }
inline void store_u16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void store_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void store_u64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
// UTF-16 units as little-endian words: 2 * units.size() bytes at p.
inline void store_utf16(uint8_t* p, std::u16string_view units) {
  for (size_t i = 0; i < units.size(); ++i) store_u16(p + 2 * i, uint16_t(units[i]));
}

// Bounded stores for builders and in-place edits.
Status put_u16(MutableByteSpan b, uint64_t offset, uint16_t v);
Status put_u32(MutableByteSpan b, uint64_t offset, uint32_t v);
Status put_u64(MutableByteSpan b, uint64_t offset, uint64_t v);

// Overflow-checked arithmetic for sizes, offsets and counts read from disk.
inline std::optional<uint64_t> checked_add(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}
inline std::optional<uint64_t> checked_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// Round up to a multiple of 8 (for values far below 2^64).
constexpr uint64_t align8(uint64_t v) { return (v + 7) & ~uint64_t(7); }

}  // namespace ntfs_core::bytes
