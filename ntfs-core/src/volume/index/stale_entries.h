// The records whose copies in their parents' index keys (times, sizes,
// attributes) are out of date: a change marks its record, and the refresh
// runs once per record before the journal commits (parent_entries.cpp).
//
// A mark names a record number only. The refresh reads the record as it then
// stands, so a mark that outlived its change (the change rolled back, the
// record freed, reused or renamed since) costs a read and nothing more.
//
// The lock is a leaf. Only changing calls mark and take; a listing asks
// `contains` alongside them, and `count` is read without the lock on the
// write road (a stale count only sizes a reserve).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_set>
#include <vector>

namespace ntfs_core::volume {

class StaleEntries {
 public:
  void mark(uint64_t record) {
    std::lock_guard lock(lock_);
    records_.insert(record);
    count_.store(records_.size(), std::memory_order_relaxed);
  }
  bool contains(uint64_t record) const {
    if (count() == 0) return false;
    std::lock_guard lock(lock_);
    return records_.contains(record);
  }
  // The marked records in ascending order; the marks stay until `clear`.
  std::vector<uint64_t> sorted() const {
    std::lock_guard lock(lock_);
    std::vector<uint64_t> out(records_.begin(), records_.end());
    std::sort(out.begin(), out.end());
    return out;
  }
  void clear() {
    std::lock_guard lock(lock_);
    records_.clear();
    count_.store(0, std::memory_order_relaxed);
  }
  uint64_t count() const { return count_.load(std::memory_order_relaxed); }

 private:
  mutable std::mutex lock_;
  std::unordered_set<uint64_t> records_;
  std::atomic<uint64_t> count_{0};
};

}  // namespace ntfs_core::volume
