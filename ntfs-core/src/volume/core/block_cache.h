// Device bytes kept in memory, keyed by device offset.
//
// A block holds what the device holds, never staged bytes: readers lay the
// journal's pending and committed bytes over every copy they take, so a
// staged write, and the rollback of one, is visible at once without touching
// the cache. Only a write that reaches the device changes a block (`wrote`),
// and a write whose outcome is unknown drops the blocks it touched
// (`forget`).
//
// The lock is a leaf: held for one lookup, copy, insertion or patch, never
// across device access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <vector>

namespace ntfs_core::volume {

class BlockCache {
 public:
  // At most `limit` blocks: inserting into a full cache empties it first.
  explicit BlockCache(size_t limit) : limit_(limit) {}

  // Copies the device bytes [offset, offset + out.size()) when one block holds
  // all of them; false on a miss.
  bool copy(uint64_t offset, std::span<uint8_t> out) const;
  // Keeps `bytes` as the device's contents from `offset` on, replacing a block
  // that starts there.
  void insert(uint64_t offset, std::vector<uint8_t> bytes);
  // The device now holds `bytes` at `offset`: every block over that range
  // takes them.
  void wrote(uint64_t offset, std::span<const uint8_t> bytes);
  // What the device holds in [offset, offset + length) is unknown: blocks
  // over it are dropped.
  void forget(uint64_t offset, uint64_t length);
  void clear();

  size_t size() const;
  // True when a block starts at `offset`.
  bool holds(uint64_t offset) const;

 private:
  using Map = std::map<uint64_t, std::vector<uint8_t>>;
  // The first block that may overlap a range starting at `offset`.
  Map::iterator first_overlap(uint64_t offset);

  mutable std::mutex lock_;
  Map blocks_;
  size_t limit_;
  uint64_t longest_ = 0;  // the longest block held since the last clear
};

}  // namespace ntfs_core::volume
