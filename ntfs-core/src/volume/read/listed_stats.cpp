/*
 * Two stores share one mutex: a bit per listed record, and stat answers in heap-allocated groups
 * of 64 slots. Bits are set by mark and consumed by take_marked, while insert fills slots that
 * find reads and forget empties. All three reach a slot through locate, which takes no lock itself
 * and counts on its caller holding it. The groups_ vector owns the slot memory and table_ holds
 * bare pointers into it, so the two are always cleared together.
 */
#include "volume/read/listed_stats.h"

#include <algorithm>

namespace ntfs_core::volume {

void ListedStats::mark(std::span<const uint64_t> records, uint64_t record_count) {
  std::lock_guard guard(lock_);
  for (uint64_t r : records) {
    if (r >= record_count) continue;
    // Growth at least doubles, so marking ascending records does not resize each time: with 100
    // bits held, record 100 grows the vector to 200, while record 500 grows it to 501.
    if (r >= marked_.size()) marked_.resize(size_t(std::max<uint64_t>(r + 1, marked_.size() * 2)));
    // Counting only bits that were clear keeps marked_count_ exact when a record is listed twice;
    // take_marked relies on it reaching zero.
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

namespace {

size_t table_start(uint64_t group, size_t size) {
  // A multiplicative hash: the product's bits from 32 upwards are masked to an index, which works
  // only because size is a power of two.
  return size_t((group * 0x9E3779B97F4A7C15ull) >> 32) & (size - 1);
}

}  // namespace

ListedStats::Group* ListedStats::locate(uint64_t group) const {
  if (table_.empty()) return nullptr;
  for (size_t i = table_start(group, kTableSize);; i = (i + 1) & (kTableSize - 1)) {
    // Entries are never removed one by one, so an empty entry proves the group is absent.
    if (table_[i].slots == nullptr) return nullptr;
    if (table_[i].group == group) return table_[i].slots;
  }
}

std::optional<Stat> ListedStats::find(uint64_t record) const {
  std::lock_guard guard(lock_);
  const Group* group = locate(record / kListedGroup);
  if (group == nullptr) return std::nullopt;
  const Slot& slot = (*group)[size_t(record % kListedGroup)];
  if (slot.state == kEmpty) return std::nullopt;
  return Stat{.record = record, .parent = slot.parent, .size = slot.size,
              .allocated_size = slot.allocated_size, .created = slot.created,
              .modified = slot.modified, .changed = slot.changed, .accessed = slot.accessed,
              .attributes = slot.attributes, .reparse_tag = 0, .link_count = slot.link_count,
              .is_directory = (slot.state & kDirectory) != 0};
}

void ListedStats::insert(const Stat& stat) {
  if (stat.reparse_tag != 0) return;
  std::lock_guard guard(lock_);
  const uint64_t number = stat.record / kListedGroup;
  Group* group = locate(number);
  if (group == nullptr) {
    if (groups_.size() >= kListedGroupLimit) {
      groups_.clear();
      table_.clear();
    }
    if (table_.empty()) table_.resize(kTableSize);
    // The group lives behind a unique_ptr, so its address survives a reallocation of groups_.
    // Value-initialization zeroes each state, which is kEmpty.
    group = groups_.emplace_back(number, std::make_unique<Group>()).second.get();
    size_t i = table_start(number, kTableSize);
    while (table_[i].slots != nullptr) i = (i + 1) & (kTableSize - 1);
    table_[i] = Entry{number, group};
  }
  (*group)[size_t(stat.record % kListedGroup)] =
      Slot{stat.parent,     stat.size,       stat.allocated_size, stat.created,
           stat.modified,   stat.changed,    stat.accessed,       stat.attributes,
           stat.link_count, uint8_t(kKept | (stat.is_directory ? kDirectory : 0))};
}

void ListedStats::forget(uint64_t first, uint64_t last) {
  std::lock_guard guard(lock_);
  if (groups_.empty()) return;
  auto drop = [&](uint64_t group, Group& slots) {
    const uint64_t lo = std::max(first, group * kListedGroup);
    const uint64_t hi = std::min(last, group * kListedGroup + (kListedGroup - 1));
    for (uint64_t r = lo; r <= hi; ++r) slots[size_t(r % kListedGroup)].state = kEmpty;
  };
  // Takes the shorter walk: records 0 to 639 span ten groups, so with three groups held it scans
  // those three instead of probing ten times.
  if ((last - first) / kListedGroup < groups_.size()) {
    for (uint64_t group = first / kListedGroup;; ++group) {
      if (Group* slots = locate(group)) drop(group, *slots);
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
  table_.clear();
  marked_ = {};
  marked_count_ = 0;
}

bool ListedStats::empty() const {
  std::lock_guard guard(lock_);
  return groups_.empty();
}

}  // namespace ntfs_core::volume
