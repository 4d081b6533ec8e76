// A set of staged device writes: disjoint, non-empty byte runs keyed by device
// offset, where a later insertion replaces earlier bytes byte for byte.
//
// Ranges end at most at 2^64 - 1: bytes that would lie beyond are not stored
// (no device reaches there), so no entry's end ever wraps.
//
// The calls that take a `spare` pool give it the buffers they let go and
// take new ones from it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "journal/buffer_pool.h"

namespace ntfs_core::journal {

class Writes {
 public:
  using Entries = std::map<uint64_t, std::vector<uint8_t>>;

  // Cuts away the overlapped parts of older entries, then stores a copy.
  void insert(uint64_t offset, std::span<const uint8_t> bytes, BufferPool* spare = nullptr);
  // Moves every entry of `newer` in, as insert would copy them in key order;
  // `newer` is left empty.
  void absorb(Writes&& newer, BufferPool* spare = nullptr);
  // The buffer of the entry that holds exactly [offset, offset + length), so
  // that it can be swapped for another of the same size; null when none does.
  std::vector<uint8_t>* exact_entry(uint64_t offset, uint64_t length);
  // The bytes of [offset, offset + length) when one entry holds all of them.
  std::optional<std::span<const uint8_t>> stored(uint64_t offset, uint64_t length) const;
  // Copies every stored byte inside the buffer's range into the buffer.
  void overlay(uint64_t offset, std::span<uint8_t> buffer) const;
  // Copies the given bytes into every stored byte of their range.
  void refresh(uint64_t offset, std::span<const uint8_t> bytes);
  bool overlaps(uint64_t offset, uint64_t length) const;
  void clear(BufferPool* spare = nullptr);

  // Copies of the whole entries that overlap [offset, offset + length).
  Entries overlapping(uint64_t offset, uint64_t length) const;
  // Removes every entry that overlaps [offset, offset + length), then stores
  // `entries` (disjoint, and inside that range once it is cleared).
  void restore(uint64_t offset, uint64_t length, Entries entries, BufferPool* spare = nullptr);

  const Entries& entries() const { return entries_; }
  size_t count() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // The exact total length of all entries.
  uint64_t bytes() const { return bytes_; }

  friend bool operator==(const Writes&, const Writes&) = default;

 private:
  // Cuts the parts inside [offset, end) out of the entries there (end > offset).
  void cut(uint64_t offset, uint64_t end, BufferPool* spare);
  static void let_go(std::vector<uint8_t>&& data, BufferPool* spare);

  Entries entries_;
  uint64_t bytes_ = 0;
};

}  // namespace ntfs_core::journal
