// Bit views over byte buffers, least significant bit first: $Bitmap, the
// record bitmap, an index bitmap, and the check's table of used clusters.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <span>
#include <vector>

namespace ntfs_core::volume::check {

class Bits {
 public:
  explicit Bits(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  uint64_t size() const { return uint64_t(bytes_.size()) * 8; }
  // A bit past the end reads as clear.
  bool get(uint64_t n) const { return n < size() && (bytes_[n >> 3] >> (n & 7)) & 1; }
  // Set bits among the first min(n, size()) bits.
  uint64_t count(uint64_t n) const {
    n = std::min(n, size());
    uint64_t total = 0;
    const uint64_t whole = n >> 3;
    for (uint64_t i = 0; i < whole; ++i) total += uint64_t(std::popcount(bytes_[i]));
    if (n & 7) total += uint64_t(std::popcount(uint8_t(bytes_[whole] & ((1u << (n & 7)) - 1))));
    return total;
  }
  // Whether every bit of [first, first + length) is set; bits past the end
  // are clear. The range must not wrap.
  bool all(uint64_t first, uint64_t length) const {
    const uint64_t end = first + length;
    if (end > size()) return length == 0;
    uint64_t n = first;
    for (; n < end && (n & 7); ++n)
      if (!get(n)) return false;
    for (; end - n >= 8; n += 8)
      if (bytes_[n >> 3] != 0xFF) return false;
    for (; n < end; ++n)
      if (!get(n)) return false;
    return true;
  }

 private:
  std::span<const uint8_t> bytes_;
};

// An owned, all-clear bitmap of `bits` bits with range operations.
class BitTable {
 public:
  explicit BitTable(uint64_t bits) : bytes_((bits + 7) / 8), bits_(bits) {}

  Bits view() const { return Bits(bytes_); }
  std::span<const uint8_t> bytes() const { return bytes_; }
  // Whether any bit of [first, first + length) is set; the range must lie
  // inside the table.
  bool any(uint64_t first, uint64_t length) const;
  void set(uint64_t first, uint64_t length);

 private:
  std::vector<uint8_t> bytes_;
  uint64_t bits_;
};

inline bool BitTable::any(uint64_t first, uint64_t length) const {
  uint64_t n = first;
  const uint64_t end = first + length;
  while (n < end && (n & 7)) {
    if ((bytes_[n >> 3] >> (n & 7)) & 1) return true;
    ++n;
  }
  while (end - n >= 8) {
    if (bytes_[n >> 3]) return true;
    n += 8;
  }
  for (; n < end; ++n)
    if ((bytes_[n >> 3] >> (n & 7)) & 1) return true;
  return false;
}

inline void BitTable::set(uint64_t first, uint64_t length) {
  uint64_t n = first;
  const uint64_t end = first + length;
  while (n < end && (n & 7)) bytes_[n >> 3] |= uint8_t(1u << (n & 7)), ++n;
  while (end - n >= 8) bytes_[n >> 3] = 0xFF, n += 8;
  for (; n < end; ++n) bytes_[n >> 3] |= uint8_t(1u << (n & 7));
}

}  // namespace ntfs_core::volume::check
