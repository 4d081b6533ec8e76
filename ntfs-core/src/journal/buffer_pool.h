// Spare byte buffers for the journal's sets: the buffers of entries that a
// checkpoint, a commit or an undo lets go are kept here and filled again by
// later staged writes, so that staging a record or an index block rewritten
// every operation costs a copy and no allocation.
//
// Buffers are kept by capacity, in a few size classes, and only while the
// pool holds little: it never keeps more than `kPoolBytes` bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ntfs_core::journal {

// Buffers smaller than this cost little to allocate and are not kept.
inline constexpr size_t kPoolSmallest = 256;
// Nor are buffers larger than this: such writes are rare.
inline constexpr size_t kPoolLargest = 65536;
inline constexpr size_t kPoolBytes = size_t(4) << 20;
inline constexpr size_t kPoolClasses = 4;

class BufferPool {
 public:
  // A buffer that holds a copy of `bytes`, a spare one when one fits.
  std::vector<uint8_t> copy_of(std::span<const uint8_t> bytes);
  // Keeps `buffer` for a later copy_of, or frees it.
  void give(std::vector<uint8_t>&& buffer);

  size_t held_bytes() const { return held_bytes_; }

 private:
  struct SizeClass {
    size_t capacity = 0;
    std::vector<std::vector<uint8_t>> buffers;
  };
  std::vector<SizeClass> classes_;
  size_t held_bytes_ = 0;
};

}  // namespace ntfs_core::journal
