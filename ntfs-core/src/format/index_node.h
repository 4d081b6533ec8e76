// An index node: the node header (first-entry offset, index length, allocated
// size, flags) followed by entries up to the index length. A node lives at
// offset 16 of an $INDEX_ROOT value or offset 24 of an index block; all
// offsets here are node-relative.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.h"
#include "base/error.h"
#include "format/index_entry.h"

namespace ntfs_core::index {

inline constexpr const char* kIndexNodeHeader = "index node header";
inline constexpr const char* kIndexNodeNoEndEntry = "index node has no end entry";

inline constexpr size_t kNodeFirstEntryOffset = 0;
inline constexpr size_t kNodeIndexLengthOffset = 4;
inline constexpr size_t kNodeAllocatedOffset = 8;
inline constexpr size_t kNodeFlagsOffset = 12;
inline constexpr size_t kNodeHeaderSize = 16;
inline constexpr uint8_t kNodeHasChildren = 0x01;

// The entries of one node in order, ending with its last entry. Every bound is
// tested; after an error the iterator yields that error once and then none.
class Entries {
 public:
  Entries(std::span<const uint8_t> node, size_t offset, size_t end)
      : node_(node), offset_(offset), end_(end) {}

  std::optional<Result<Entry>> next();

 private:
  std::span<const uint8_t> node_;
  size_t offset_;
  size_t end_;  // the index length; at most node_.size()
  bool done_ = false;
};

Result<Entries> entries(std::span<const uint8_t> node);

// Inline: every index walk calls it once per entry, and the entry it
// returns is then built straight in the caller's frame.
inline std::optional<Result<Entry>> Entries::next() {
  if (done_) return std::nullopt;
  auto stop = [this](const char* message) -> std::optional<Result<Entry>> {
    done_ = true;
    return Result<Entry>(corrupt(message));
  };
  // Invariant: offset_ <= end_ <= node_.size().
  size_t room = end_ - offset_;
  if (room < kEntryHeaderSize) return stop(kIndexNodeNoEndEntry);
  const uint8_t* p = node_.data() + offset_;
  size_t length = bytes::load_u16(p + kEntryLengthOffset);
  size_t key_length = bytes::load_u16(p + kEntryKeyLengthOffset);
  uint16_t flags = bytes::load_u16(p + kEntryFlagsOffset);
  if (length % 8 != 0 || length < kEntryHeaderSize || length > room) return stop(kIndexEntry);

  size_t tail = 0;
  std::optional<uint64_t> child;
  if (flags & kEntryHasChild) {
    if (length < kEntryHeaderSize + kChildVcnSize) return stop(kIndexEntry);
    uint64_t vcn = bytes::load_u64(p + length - kChildVcnSize);
    if (vcn >= kChildVcnLimit) return stop(kIndexEntry);
    child = vcn;
    tail = kChildVcnSize;
  }
  // The entry is built in place in the returned value: assembling it
  // elsewhere and copying it in costs more than all the checks.
  const size_t at = offset_;
  if (flags & kEntryLast) {
    // The key length field of a last entry is not trusted.
    done_ = true;
    return std::optional<Result<Entry>>(std::in_place, tl::in_place, child, std::span<const uint8_t>(),
                                        bytes::load_u64(p), at, length, true);
  }
  if (key_length < 1 || key_length > length - kEntryHeaderSize - tail) return stop(kIndexEntry);
  offset_ += length;
  return std::optional<Result<Entry>>(std::in_place, tl::in_place, child,
                                      node_.subspan(at + kEntryHeaderSize, key_length), bytes::load_u64(p), at,
                                      length, false);
}


// Inserts `entry` at `offset`, moving the later entries up. False when the
// allocated size has no room; the node is then unchanged. `offset` must lie on
// an 8-byte boundary inside the entry area, so the header is never overwritten.
// `entry` must not overlap `node`.
Result<bool> insert_into_node(std::span<uint8_t> node, size_t offset,
                              std::span<const uint8_t> entry);

// Removes `length` bytes of entries at `offset`, moving the later entries down
// and zeroing the freed bytes below the old index length. The same offset rule
// holds, and `length` is a multiple of 8.
Status remove_from_node(std::span<uint8_t> node, size_t offset, size_t length);

}  // namespace ntfs_core::index
