#include "journal/buffer_pool.h"

#include <utility>

namespace ntfs_core::journal {

std::vector<uint8_t> BufferPool::copy_of(std::span<const uint8_t> bytes) {
  for (auto& c : classes_) {
    if (c.capacity != bytes.size() || c.buffers.empty()) continue;
    std::vector<uint8_t> buffer = std::move(c.buffers.back());
    c.buffers.pop_back();
    held_bytes_ -= c.capacity;
    // Within capacity: no allocation and no zero fill, just the copy.
    buffer.assign(bytes.begin(), bytes.end());
    return buffer;
  }
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

void BufferPool::give(std::vector<uint8_t>&& buffer) {
  const size_t capacity = buffer.capacity();
  if (capacity < kPoolSmallest || capacity > kPoolLargest || capacity > kPoolBytes - held_bytes_)
    return;
  SizeClass* home = nullptr;
  for (auto& c : classes_) {
    if (c.capacity == capacity) home = &c;
  }
  if (!home) {
    // A full table gives its place to the new size only when the class it
    // would replace holds nothing.
    if (classes_.size() < kPoolClasses) {
      home = &classes_.emplace_back();
    } else {
      for (auto& c : classes_) {
        if (c.buffers.empty()) home = &c;
      }
      if (!home) return;
    }
    home->capacity = capacity;
  }
  home->buffers.push_back(std::move(buffer));
  held_bytes_ += capacity;
}

}  // namespace ntfs_core::journal
