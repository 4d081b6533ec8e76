// The contents streams of recently read files, kept by (record, sequence):
// sequential reads of a fragmented file then neither read its extension
// records nor join its runs again on every call. Each entry remembers the
// records it was built from and is dropped as soon as a write reaches any of
// them; dropping staged writes (a rollback) must clear the whole set.
//
// The lock is a leaf, held only for a lookup, insertion or removal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "volume/read/stream.h"

namespace ntfs_core::volume {

inline constexpr size_t kOpenStreamLimit = 64;

// True when a write to records [first, last] reaches one of `records`.
inline bool reaches_any(const std::vector<uint64_t>& records, uint64_t first, uint64_t last) {
  for (uint64_t r : records)
    if (r >= first && r <= last) return true;
  return false;
}

class OpenStreams {
 public:
  // The kept stream of the file (null: the file has no contents stream), or
  // none when nothing is kept.
  std::optional<std::shared_ptr<const Stream>> find(uint64_t record, uint16_t sequence) const;
  // Keeps `stream`, built from `records`; a full set is emptied first.
  void insert(uint64_t record, uint16_t sequence, std::shared_ptr<const Stream> stream,
              std::vector<uint64_t> records);
  // A write reached records [first, last]: drops every stream built from one.
  void forget(uint64_t first, uint64_t last);
  void clear();
  bool empty() const;
  size_t size() const;

 private:
  struct Entry {
    std::shared_ptr<const Stream> stream;
    std::vector<uint64_t> records;
  };
  mutable std::mutex lock_;
  std::map<std::pair<uint64_t, uint16_t>, Entry> entries_;
};

}  // namespace ntfs_core::volume
