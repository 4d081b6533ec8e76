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
// An answer is kept in a slot of one cache line, and groups are found through
// a small open-addressing table: the stats are asked in name order, which
// jumps across the set, so each lookup misses the cache once, on its slot.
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
#include <utility>
#include <vector>

#include "volume/read/directory.h"

namespace ntfs_core::volume {

// Answers are kept in groups of consecutive records; at most this many
// groups (8 MiB).
inline constexpr uint64_t kListedGroup = 64;
inline constexpr size_t kListedGroupLimit = 2048;

class ListedStats {
 public:
  // Marks `records` below `record_count` as listed.
  void mark(std::span<const uint64_t> records, uint64_t record_count);
  // The marked records in [first, last], unmarking them.
  std::vector<uint64_t> take_marked(uint64_t first, uint64_t last);
  std::optional<Stat> find(uint64_t record) const;
  // Keeps `stat` unless it has a reparse tag (never kept, see above).
  void insert(const Stat& stat);
  // A write reached records [first, last].
  void forget(uint64_t first, uint64_t last);
  void clear();
  bool empty() const;

 private:
  mutable std::mutex lock_;
  std::vector<bool> marked_;
  size_t marked_count_ = 0;
  // A Stat without its record number (the slot's) and reparse tag (none).
  struct alignas(64) Slot {
    uint64_t parent;
    uint64_t size;
    uint64_t allocated_size;
    uint64_t created;
    uint64_t modified;
    uint64_t changed;
    uint64_t accessed;
    uint32_t attributes;
    uint16_t link_count;
    uint8_t state;  // kEmpty, or kKept with kDirectory for a directory
  };
  static_assert(sizeof(Slot) == 64);
  static constexpr uint8_t kEmpty = 0, kKept = 1, kDirectory = 2;
  using Group = std::array<Slot, kListedGroup>;
  // Twice the most groups, so that a probe always ends at an empty entry.
  static constexpr size_t kTableSize = 2 * kListedGroupLimit;
  static_assert((kTableSize & (kTableSize - 1)) == 0);
  struct Entry {
    uint64_t group = 0;
    Group* slots = nullptr;  // null: empty entry
  };
  Group* locate(uint64_t group) const;
  std::vector<Entry> table_;  // kTableSize entries once a group exists
  std::vector<std::pair<uint64_t, std::unique_ptr<Group>>> groups_;
};

}  // namespace ntfs_core::volume
