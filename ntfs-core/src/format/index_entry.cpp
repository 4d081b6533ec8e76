/*
 * Builds index entries and edits or reads the child block number they may carry. An entry is a
 * header, a key padded to 8 bytes and, when it has a child, that number in its last bytes.
 * with_child never patches in place: it extracts the reference and key and passes them to
 * build_entry, so both routes give the same layout.
 */
#include "format/index_entry.h"

#include <cstring>

#include "base/bytes.h"

namespace ntfs_core::index {

namespace {

// Reading the flags needs the first 14 bytes.
constexpr size_t kFlagsEnd = kEntryFlagsOffset + 2;

// The key is padded before the child is added: a 70-byte key takes 72 bytes, and the child number
// follows that padding.
size_t built_length(size_t key_size, bool has_child) {
  return kEntryHeaderSize + bytes::align8(key_size) + (has_child ? kChildVcnSize : 0);
}

}  // namespace

std::vector<uint8_t> build_entry(uint64_t file_reference, std::span<const uint8_t> key,
                                 std::optional<uint64_t> child) {
  size_t length = built_length(key.size(), child.has_value());
  std::vector<uint8_t> e(length, 0);
  uint8_t* p = e.data();
  bytes::store_u64(p, file_reference);
  bytes::store_u16(p + kEntryLengthOffset, uint16_t(length));
  bytes::store_u16(p + kEntryKeyLengthOffset, uint16_t(key.size()));
  // An empty key is what marks the last entry of a node; there is no separate argument for it.
  uint16_t flags = (key.empty() ? kEntryLast : 0) | (child ? kEntryHasChild : 0);
  bytes::store_u16(p + kEntryFlagsOffset, flags);
  if (!key.empty()) std::memcpy(p + kEntryHeaderSize, key.data(), key.size());
  if (child) bytes::store_u64(p + length - kChildVcnSize, *child);
  return e;
}

Result<std::vector<uint8_t>> with_child(std::span<const uint8_t> entry,
                                        std::optional<uint64_t> child) {
  if (entry.size() < kFlagsEnd) return corrupt(bytes::kFieldOutOfBounds);
  const uint8_t* p = entry.data();
  std::span<const uint8_t> key;
  // A last entry's key length is not consulted. Its key stays empty, which makes build_entry set
  // the last flag again.
  if (!(bytes::load_u16(p + kEntryFlagsOffset) & kEntryLast)) {
    size_t k = bytes::load_u16(p + kEntryKeyLengthOffset);
    if (!bytes::fits(entry.size(), kEntryHeaderSize, k)) return corrupt(bytes::kFieldOutOfBounds);
    key = entry.subspan(kEntryHeaderSize, k);
  }
  // The rebuilt length must still fit its 16-bit field.
  if (built_length(key.size(), child.has_value()) > kMaxEntryLength) return corrupt(kIndexEntry);
  return build_entry(bytes::load_u64(p), key, child);
}

Result<std::optional<uint64_t>> child_of(std::span<const uint8_t> entry) {
  if (entry.size() < kFlagsEnd) return corrupt(bytes::kFieldOutOfBounds);
  if (!(bytes::load_u16(entry.data() + kEntryFlagsOffset) & kEntryHasChild))
    return std::optional<uint64_t>();
  // Found by counting back from the end of the span, so `entry` must be exactly one entry, with no
  // bytes after it.
  return std::optional<uint64_t>(bytes::load_u64(entry.data() + entry.size() - kChildVcnSize));
}

}  // namespace ntfs_core::index
