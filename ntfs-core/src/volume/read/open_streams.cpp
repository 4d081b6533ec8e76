/*
 * A mutex-guarded map from (record, sequence) to a shared stream and the records behind it, where
 * forget scans every entry because a write may hit any of those records.
 */
#include "volume/read/open_streams.h"

#include <algorithm>

namespace ntfs_core::volume {

std::optional<std::shared_ptr<const Stream>> OpenStreams::find(uint64_t record,
                                                               uint16_t sequence) const {
  std::lock_guard guard(lock_);
  auto it = entries_.find({record, sequence});
  if (it == entries_.end()) return std::nullopt;
  // The shared_ptr is copied under the lock, so a caller's stream outlives a later forget or
  // clear.
  return it->second.stream;
}

void OpenStreams::insert(uint64_t record, uint16_t sequence, std::shared_ptr<const Stream> stream,
                         std::vector<uint64_t> records) {
  std::lock_guard guard(lock_);
  // Replacing a key already present does not grow the map, so a full set is kept then.
  if (entries_.size() >= kOpenStreamLimit && !entries_.contains({record, sequence})) entries_.clear();
  entries_.insert_or_assign({record, sequence}, Entry{std::move(stream), std::move(records)});
}

void OpenStreams::forget(uint64_t first, uint64_t last) {
  std::lock_guard guard(lock_);
  std::erase_if(entries_, [&](const auto& item) { return reaches_any(item.second.records, first, last); });
}

void OpenStreams::clear() {
  std::lock_guard guard(lock_);
  entries_.clear();
}

bool OpenStreams::empty() const {
  std::lock_guard guard(lock_);
  return entries_.empty();
}

size_t OpenStreams::size() const {
  std::lock_guard guard(lock_);
  return entries_.size();
}

}  // namespace ntfs_core::volume
