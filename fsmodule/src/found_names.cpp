/*
 * Keeps a mutex-guarded map from directory and name to record. Keys are built before locking, and
 * a full table is emptied before the next note.
 */
#include "found_names.h"

#include <cstring>

namespace fsmodule {

std::string FoundNames::key(uint64_t directory, std::string_view asked) {
  // The directory number takes a fixed-width prefix, so different pairs cannot produce the same
  // key.
  std::string k(sizeof directory, '\0');
  std::memcpy(k.data(), &directory, sizeof directory);
  k += asked;
  return k;
}

std::optional<uint64_t> FoundNames::record(uint64_t directory, std::string_view asked) const {
  const std::string k = key(directory, asked);
  std::lock_guard lock(lock_);
  auto it = records_.find(k);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

void FoundNames::note(uint64_t directory, std::string_view asked, uint64_t record) {
  std::string k = key(directory, asked);
  std::lock_guard lock(lock_);
  if (records_.size() >= kMaximumHints) records_.clear();
  records_.insert_or_assign(std::move(k), record);
}

}  // namespace fsmodule
