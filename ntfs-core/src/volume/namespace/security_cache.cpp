/*
 * Keeps inheritance answers in a map under one mutex, beside a single slot for the current
 * create's answer. inherit_security fills that slot; keep_inherited takes it out and may store it
 * in the map. Lookups return copies, which stay usable after the lock is released.
 */
#include "volume/namespace/security_cache.h"

#include <utility>

#include "volume/read/open_streams.h"

namespace ntfs_core::volume {

std::optional<SecurityCache::Answer> SecurityCache::find(uint64_t directory, NodeKind kind,
                                                         bool found_none) const {
  std::lock_guard guard(lock_);
  auto it = entries_.find({directory, kind});
  if (it == entries_.end()) return std::nullopt;
  if (it->second.security.id == 0 && !found_none) return std::nullopt;
  return it->second;
}

void SecurityCache::insert(uint64_t directory, NodeKind kind, Answer answer) {
  std::lock_guard guard(lock_);
  // Replacing a present key adds nothing, so only a seventeenth key empties the map.
  if (entries_.size() >= kSecurityCacheLimit && !entries_.contains({directory, kind})) entries_.clear();
  entries_.insert_or_assign({directory, kind}, std::move(answer));
}

void SecurityCache::forget(uint64_t first, uint64_t last) {
  std::lock_guard guard(lock_);
  // The carried answer stays: a create's own writes drop the map's entry before keep_inherited
  // puts it back.
  std::erase_if(entries_, [&](const auto& item) { return reaches_any(item.second.records, first, last); });
}

void SecurityCache::clear() {
  std::lock_guard guard(lock_);
  entries_.clear();
  carried_.reset();
}

void SecurityCache::carry(std::optional<Carried> carried) {
  std::lock_guard guard(lock_);
  carried_ = std::move(carried);
}

std::optional<SecurityCache::Carried> SecurityCache::take_carried() {
  std::lock_guard guard(lock_);
  return std::exchange(carried_, std::nullopt);
}

bool SecurityCache::empty() const {
  std::lock_guard guard(lock_);
  return entries_.empty();
}

}  // namespace ntfs_core::volume
