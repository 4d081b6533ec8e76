// What stat answers for the files a listing named, filled a $MFT chunk at a
// time: a listing in name order is followed by a stat of each entry in that
// order, which jumps across $MFT; reading each record alone costs one device
// read per entry, while the chunks around them cost one per 64 KiB.
//
// `mark` notes the listed records; the first stat of a marked record reads
// its chunk and keeps the answers of every marked record there (the marks of
// the chunk are consumed). Only answers built from the base record alone are
// kept (no attribute list, no reparse point), so that a write to a record is
// all that can make one stale: `forget` drops the answers of written records,
// and dropping staged writes (a rollback) must clear the set. Both sets are
// bounded: a full answer set is emptied before the next insertion, and the
// marks take a bit per record.
//
// The lock is a leaf, held only for a lookup, insertion, marking or removal.
#pragma once

#include <cstddef>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "volume/read/directory.h"

namespace ntfs_core::volume {

// Answers are kept in groups of consecutive records; at most this many
// groups (about 12 MiB).
inline constexpr uint64_t kListedGroup = 64;
inline constexpr size_t kListedGroupLimit = 2048;

class ListedStats {
 public:
  // Marks `records` below `record_count` as listed.
  void mark(std::span<const uint64_t> records, uint64_t record_count);
  // The marked records in [first, last], unmarking them.
  std::vector<uint64_t> take_marked(uint64_t first, uint64_t last);
  std::optional<Stat> find(uint64_t record) const;
  void insert(const Stat& stat);
  // A write reached records [first, last].
  void forget(uint64_t first, uint64_t last);
  void clear();
  bool empty() const;

 private:
  mutable std::mutex lock_;
  std::vector<bool> marked_;
  size_t marked_count_ = 0;
  using Group = std::array<std::optional<Stat>, kListedGroup>;
  std::unordered_map<uint64_t, std::unique_ptr<Group>> groups_;
};

}  // namespace ntfs_core::volume
