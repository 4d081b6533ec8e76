// One entry of an index node: file reference, entry length, key length,
// flags, the key (a $FILE_NAME value in a directory index) and, with the child
// flag, the child block's VCN in the entry's last 8 bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"

namespace ntfs_core::index {

inline constexpr const char* kIndexEntry = "index entry";

inline constexpr size_t kEntryLengthOffset = 8;
inline constexpr size_t kEntryKeyLengthOffset = 10;
inline constexpr size_t kEntryFlagsOffset = 12;
inline constexpr size_t kEntryHeaderSize = 16;  // also the key's offset
inline constexpr size_t kChildVcnSize = 8;
inline constexpr size_t kMaxEntryLength = 0xFFF8;  // largest multiple of 8 in the u16 field

inline constexpr uint16_t kEntryHasChild = 0x0001;
inline constexpr uint16_t kEntryLast = 0x0002;
// Child VCNs are kept below 2^40; larger values are corruption.
inline constexpr uint64_t kChildVcnLimit = uint64_t(1) << 40;

// An entry, viewing its node's bytes.
struct Entry {
  Entry() = default;
  // Every member: lets an index walk build an entry where it is returned.
  Entry(std::optional<uint64_t> child, std::span<const uint8_t> key, uint64_t file_reference,
        size_t offset, size_t length, bool last)
      : child(child), key(key), file_reference(file_reference), offset(offset),
        key_offset(offset + kEntryHeaderSize), length(length), last(last) {}

  std::optional<uint64_t> child;
  std::span<const uint8_t> key;  // empty for the last entry
  uint64_t file_reference = 0;
  size_t offset = 0;      // node-relative offset of the entry
  size_t key_offset = 0;  // offset + 16
  size_t length = 0;
  bool last = false;
};

// A new entry: 16 + the key rounded up to 8, plus 8 with a child. An empty key
// makes a last entry. The key must leave the length within kMaxEntryLength
// (keys built by this program are $FILE_NAME values of at most 576 bytes).
std::vector<uint8_t> build_entry(uint64_t file_reference, std::span<const uint8_t> key,
                                 std::optional<uint64_t> child);

// A copy of `entry` with its child set to `child`, or with no child.
Result<std::vector<uint8_t>> with_child(std::span<const uint8_t> entry,
                                        std::optional<uint64_t> child);

// The child VCN of `entry`, if it has one.
Result<std::optional<uint64_t>> child_of(std::span<const uint8_t> entry);

}  // namespace ntfs_core::index
