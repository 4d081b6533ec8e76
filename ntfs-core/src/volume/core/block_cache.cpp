/*
 * Looks up, patches and drops cached byte blocks in a map ordered by start offset. Nothing stops
 * blocks from overlapping, so patching and dropping walk every candidate up to the range's end,
 * while a lookup tries one block. Public methods take the mutex themselves.
 */
#include "volume/core/block_cache.h"

#include <algorithm>
#include <cstring>

namespace ntfs_core::volume {

namespace {

// The end of [offset, offset + length), saturating instead of wrapping.
uint64_t range_end(uint64_t offset, uint64_t length) {
  return length > UINT64_MAX - offset ? UINT64_MAX : offset + length;
}

}  // namespace

bool BlockCache::copy(uint64_t offset, std::span<uint8_t> out) const {
  std::lock_guard guard(lock_);
  // Only the nearest block starting at or before `offset` is tried; a longer, earlier one is not
  // consulted.
  auto it = blocks_.upper_bound(offset);
  if (it == blocks_.begin()) return false;
  --it;
  const uint64_t within = offset - it->first;
  // The first test keeps the subtraction from wrapping.
  if (within > it->second.size() || out.size() > it->second.size() - within) return false;
  if (!out.empty()) std::memcpy(out.data(), it->second.data() + within, out.size());
  return true;
}

void BlockCache::insert(uint64_t offset, std::vector<uint8_t> bytes) {
  std::lock_guard guard(lock_);
  if (blocks_.size() >= limit_ && !blocks_.contains(offset)) {
    blocks_.clear();
    longest_ = 0;
  }
  // Replacing a block with a shorter one leaves this high, which only lengthens scans.
  longest_ = std::max<uint64_t>(longest_, bytes.size());
  blocks_.insert_or_assign(offset, std::move(bytes));
}

// The caller holds `lock_`. With `longest_` 16 and offset 100 the scan starts at 84, since a block
// at 83 ends by 99.
BlockCache::Map::iterator BlockCache::first_overlap(uint64_t offset) {
  return blocks_.lower_bound(offset > longest_ ? offset - longest_ : 0);
}

void BlockCache::wrote(uint64_t offset, std::span<const uint8_t> bytes) {
  const uint64_t end = range_end(offset, bytes.size());
  std::lock_guard guard(lock_);
  for (auto it = first_overlap(offset); it != blocks_.end() && it->first < end; ++it) {
    auto& block = it->second;
    // Writing [100, 200) over a block at 80 of 50 bytes patches [100, 130), from block byte 20.
    const uint64_t lo = std::max(offset, it->first);
    const uint64_t hi = std::min(end, range_end(it->first, block.size()));
    if (lo >= hi) continue;
    std::memcpy(block.data() + (lo - it->first), bytes.data() + (lo - offset), hi - lo);
  }
}

void BlockCache::forget(uint64_t offset, uint64_t length) {
  const uint64_t end = range_end(offset, length);
  std::lock_guard guard(lock_);
  for (auto it = first_overlap(offset); it != blocks_.end() && it->first < end;) {
    if (range_end(it->first, it->second.size()) > offset)
      it = blocks_.erase(it);
    else
      ++it;
  }
}

void BlockCache::clear() {
  std::lock_guard guard(lock_);
  blocks_.clear();
  longest_ = 0;
}

size_t BlockCache::size() const {
  std::lock_guard guard(lock_);
  return blocks_.size();
}

bool BlockCache::holds(uint64_t offset) const {
  std::lock_guard guard(lock_);
  return blocks_.contains(offset);
}

}  // namespace ntfs_core::volume
