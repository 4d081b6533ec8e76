#include "journal/journal_writes.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace ntfs_core::journal {

namespace {

constexpr uint64_t kTop = std::numeric_limits<uint64_t>::max();

// The part of a length that fits below 2^64 - 1 from `offset`.
uint64_t clamp_length(uint64_t offset, uint64_t length) {
  return std::min(length, kTop - offset);
}

uint64_t end_of(uint64_t key, const std::vector<uint8_t>& data) { return key + data.size(); }

// The first entry that can overlap a range from `offset`: the one that
// straddles `offset`, else the first at or after it. One walk of the tree.
template <class Map>
auto first_overlap(Map& entries, uint64_t offset) {
  auto it = entries.upper_bound(offset);
  if (it != entries.begin()) {
    auto before = std::prev(it);
    if (end_of(before->first, before->second) > offset) return before;
  }
  return it;
}

// Calls copy(data, position in data, position in range, count) for each stored
// part of [offset, offset + length).
template <class Map, class Copy>
void each_overlap(Map& entries, uint64_t offset, uint64_t length, Copy copy) {
  if (entries.empty()) return;
  const uint64_t end = offset + clamp_length(offset, length);
  for (auto it = first_overlap(entries, offset); it != entries.end() && it->first < end; ++it) {
    const uint64_t from = std::max(offset, it->first);
    const uint64_t to = std::min(end, end_of(it->first, it->second));
    copy(it->second, from - it->first, from - offset, to - from);
  }
}

}  // namespace

// Hands a buffer that is let go to the pool, when there is one.
void Writes::let_go(std::vector<uint8_t>&& data, BufferPool* spare) {
  if (spare) spare->give(std::move(data));
}

void Writes::insert(uint64_t offset, std::span<const uint8_t> bytes, BufferPool* spare) {
  const uint64_t length = clamp_length(offset, bytes.size());
  if (length == 0) return;
  // A rewrite of exactly one entry's range takes its bytes in place.
  if (auto it = entries_.find(offset); it != entries_.end() && it->second.size() == length) {
    std::memcpy(it->second.data(), bytes.data(), length);
    return;
  }
  cut(offset, offset + length, spare);
  const auto kept = bytes.first(size_t(length));
  entries_.emplace(offset, spare ? spare->copy_of(kept) : std::vector<uint8_t>(kept.begin(), kept.end()));
  bytes_ += length;
}

std::vector<uint8_t>* Writes::exact_entry(uint64_t offset, uint64_t length) {
  auto it = entries_.find(offset);
  if (it == entries_.end() || it->second.size() != length || length == 0) return nullptr;
  return &it->second;
}

void Writes::absorb(Writes&& newer, BufferPool* spare) {
  while (!newer.entries_.empty()) {
    auto node = newer.entries_.extract(newer.entries_.begin());
    const uint64_t length = node.mapped().size();
    if (auto it = entries_.find(node.key()); it != entries_.end() && it->second.size() == length) {
      it->second.swap(node.mapped());
      let_go(std::move(node.mapped()), spare);
      continue;
    }
    cut(node.key(), node.key() + length, spare);
    entries_.insert(std::move(node));
    bytes_ += length;
  }
  newer.clear();
}

void Writes::cut(uint64_t offset, uint64_t end, BufferPool* spare) {
  // Entries are disjoint: walking down from the last key below `end`, the
  // first entry that ends at or before `offset` closes the overlap.
  std::vector<Entries::iterator> overlapped;
  for (auto it = entries_.lower_bound(end); it != entries_.begin();) {
    --it;
    if (end_of(it->first, it->second) <= offset) break;
    overlapped.push_back(it);
  }
  for (auto it : overlapped) {
    const uint64_t key = it->first;
    std::vector<uint8_t> data = std::move(it->second);
    entries_.erase(it);
    bytes_ -= data.size();
    if (key + data.size() > end) {
      std::vector<uint8_t> tail(data.begin() + (end - key), data.end());
      bytes_ += tail.size();
      entries_.emplace(end, std::move(tail));
    }
    if (key < offset) {
      data.resize(offset - key);
      bytes_ += data.size();
      entries_.emplace(key, std::move(data));
    } else {
      let_go(std::move(data), spare);
    }
  }
}

std::optional<std::span<const uint8_t>> Writes::stored(uint64_t offset, uint64_t length) const {
  auto it = entries_.upper_bound(offset);
  if (it == entries_.begin()) return std::nullopt;
  --it;
  const uint64_t key = it->first;
  const uint64_t size = it->second.size();
  // key <= offset; the entry covers the range when offset + length <= key + size.
  if (offset - key > size || length > size - (offset - key)) return std::nullopt;
  return std::span<const uint8_t>(it->second).subspan(offset - key, length);
}

void Writes::overlay(uint64_t offset, std::span<uint8_t> buffer) const {
  each_overlap(entries_, offset, buffer.size(),
               [&](const std::vector<uint8_t>& data, uint64_t at, uint64_t position, uint64_t n) {
                 std::memcpy(buffer.data() + position, data.data() + at, n);
               });
}

void Writes::refresh(uint64_t offset, std::span<const uint8_t> bytes) {
  each_overlap(entries_, offset, bytes.size(),
               [&](std::vector<uint8_t>& data, uint64_t at, uint64_t position, uint64_t n) {
                 std::memcpy(data.data() + at, bytes.data() + position, n);
               });
}

bool Writes::overlaps(uint64_t offset, uint64_t length) const {
  const uint64_t end = offset + clamp_length(offset, length);
  if (end == offset) return false;
  auto it = first_overlap(entries_, offset);
  return it != entries_.end() && it->first < end;
}

Writes::Entries Writes::overlapping(uint64_t offset, uint64_t length) const {
  const uint64_t end = offset + clamp_length(offset, length);
  Entries out;
  for (auto it = first_overlap(entries_, offset); it != entries_.end() && it->first < end; ++it)
    out.insert(*it);
  return out;
}

void Writes::restore(uint64_t offset, uint64_t length, Entries entries, BufferPool* spare) {
  const uint64_t end = offset + clamp_length(offset, length);
  for (auto it = first_overlap(entries_, offset); it != entries_.end() && it->first < end;) {
    bytes_ -= it->second.size();
    let_go(std::move(it->second), spare);
    it = entries_.erase(it);
  }
  for (auto& [key, data] : entries) {
    bytes_ += data.size();
    entries_.insert_or_assign(key, std::move(data));
  }
}

void Writes::clear(BufferPool* spare) {
  if (spare) {
    for (auto& [key, data] : entries_) spare->give(std::move(data));
  }
  entries_.clear();
  bytes_ = 0;
}

}  // namespace ntfs_core::journal
