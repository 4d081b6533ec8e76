/*
 * Keeps shared blocks in a map ordered by start offset, with `longest_` as an upper bound on their
 * sizes, so that `forget` knows how far below a range an overlapping block can start.
 */
#include "volume/core/shown_blocks.h"

#include <algorithm>

namespace ntfs_core::volume {

SharedBytes ShownBlocks::find(uint64_t offset, size_t length, const void* journal) const {
  std::lock_guard guard(lock_);
  auto it = blocks_.find(offset);
  if (it == blocks_.end() || it->second.bytes->size() != length || it->second.journal != journal)
    return nullptr;
  // The returned reference keeps the bytes alive even if the entry is dropped later.
  return it->second.bytes;
}

void ShownBlocks::insert(uint64_t offset, SharedBytes block, const void* journal) {
  std::lock_guard guard(lock_);
  // Replacing a block at a held offset adds no entry, so a full set survives it.
  if (blocks_.size() >= limit_ && !blocks_.contains(offset)) {
    blocks_.clear();
    longest_ = 0;
  }
  longest_ = std::max<uint64_t>(longest_, block->size());
  blocks_.insert_or_assign(offset, Shown{std::move(block), journal});
}

void ShownBlocks::forget(uint64_t offset, uint64_t length) {
  if (length == 0) return;
  const uint64_t end = length > UINT64_MAX - offset ? UINT64_MAX : offset + length;
  std::lock_guard guard(lock_);
  if (blocks_.empty()) return;
  // With `longest_` 4096, forgetting from 10000 starts at 5904: a 4096-byte block there ends at
  // 10000 and stays, one at 5905 goes.
  for (auto it = blocks_.lower_bound(offset > longest_ ? offset - longest_ : 0);
       it != blocks_.end() && it->first < end;) {
    if (it->first + it->second.bytes->size() > offset)
      it = blocks_.erase(it);
    else
      ++it;
  }
}

void ShownBlocks::clear() {
  std::lock_guard guard(lock_);
  blocks_.clear();
  longest_ = 0;
}

bool ShownBlocks::empty() const {
  std::lock_guard guard(lock_);
  return blocks_.empty();
}

}  // namespace ntfs_core::volume
