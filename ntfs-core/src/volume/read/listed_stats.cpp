#include "volume/read/listed_stats.h"

#include <algorithm>

namespace ntfs_core::volume {

void ListedStats::mark(std::span<const uint64_t> records, uint64_t record_count) {
  std::lock_guard guard(lock_);
  for (uint64_t r : records) {
    if (r >= record_count) continue;
    if (r >= marked_.size()) marked_.resize(size_t(std::max<uint64_t>(r + 1, marked_.size() * 2)));
    if (!marked_[size_t(r)]) ++marked_count_;
    marked_[size_t(r)] = true;
  }
}

std::vector<uint64_t> ListedStats::take_marked(uint64_t first, uint64_t last) {
  std::lock_guard guard(lock_);
  std::vector<uint64_t> out;
  if (marked_count_ == 0) return out;
  for (uint64_t r = first; r <= last && r < marked_.size(); ++r) {
    if (!marked_[size_t(r)]) continue;
    marked_[size_t(r)] = false;
    --marked_count_;
    out.push_back(r);
  }
  if (marked_count_ == 0) marked_ = {};  // a finished listing keeps no bits
  return out;
}

std::optional<Stat> ListedStats::find(uint64_t record) const {
  std::lock_guard guard(lock_);
  auto it = groups_.find(record / kListedGroup);
  if (it == groups_.end()) return std::nullopt;
  return (*it->second)[size_t(record % kListedGroup)];
}

void ListedStats::insert(const Stat& stat) {
  std::lock_guard guard(lock_);
  auto it = groups_.find(stat.record / kListedGroup);
  if (it == groups_.end()) {
    if (groups_.size() >= kListedGroupLimit) groups_.clear();
    it = groups_.emplace(stat.record / kListedGroup, std::make_unique<Group>()).first;
  }
  (*it->second)[size_t(stat.record % kListedGroup)] = stat;
}

void ListedStats::forget(uint64_t first, uint64_t last) {
  std::lock_guard guard(lock_);
  if (groups_.empty()) return;
  auto drop = [&](uint64_t group, Group& slots) {
    const uint64_t lo = std::max(first, group * kListedGroup);
    const uint64_t hi = std::min(last, group * kListedGroup + (kListedGroup - 1));
    for (uint64_t r = lo; r <= hi; ++r) slots[size_t(r % kListedGroup)].reset();
  };
  if ((last - first) / kListedGroup < groups_.size()) {
    for (uint64_t group = first / kListedGroup;; ++group) {
      if (auto it = groups_.find(group); it != groups_.end()) drop(group, *it->second);
      if (group == last / kListedGroup) break;
    }
  } else {
    for (auto& [group, slots] : groups_)
      if (group >= first / kListedGroup && group <= last / kListedGroup) drop(group, *slots);
  }
}

void ListedStats::clear() {
  std::lock_guard guard(lock_);
  groups_.clear();
  marked_ = {};
  marked_count_ = 0;
}

bool ListedStats::empty() const {
  std::lock_guard guard(lock_);
  return groups_.empty();
}

}  // namespace ntfs_core::volume
