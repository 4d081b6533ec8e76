/*
 * Reads and edits the entry area of an index node in place. entries() checks the header bounds
 * once and hands them to the iterator, which relies on them. The two edits shift the bytes behind
 * an offset and then store the new index length. They test only bounds and 8-byte alignment, so
 * the caller must pass an offset where an entry really starts, and entries obtained before an edit
 * may view moved bytes after it.
 */
#include "format/index_node.h"

#include <cstring>

#include "base/bytes.h"

namespace ntfs_core::index {

using bytes::load_u16;
using bytes::load_u32;
using bytes::load_u64;

namespace {

// An edit may only touch the entry area: at or after the first entry (which
// itself lies past the 16-byte header) and on an entry boundary.
bool edit_offset_ok(std::span<const uint8_t> node, size_t offset) {
  size_t first = load_u32(node.data() + kNodeFirstEntryOffset);
  return offset >= kNodeHeaderSize && offset >= first && offset % 8 == 0;
}

}  // namespace

Result<Entries> entries(std::span<const uint8_t> node) {
  if (node.size() < kNodeIndexLengthOffset + 4) return corrupt(bytes::kFieldOutOfBounds);
  size_t first = load_u32(node.data() + kNodeFirstEntryOffset);
  size_t end = load_u32(node.data() + kNodeIndexLengthOffset);
  // These tests establish the invariant Entries::next() starts from; with end below first, its
  // end_ - offset_ would wrap to a huge room.
  if (end < first || first % 8 != 0 || first < kNodeHeaderSize || end > node.size())
    return corrupt(kIndexNodeHeader);
  return Entries(node, first, end);
}

Result<bool> insert_into_node(std::span<uint8_t> node, size_t offset,
                              std::span<const uint8_t> entry) {
  if (node.size() < kNodeAllocatedOffset + 4) return corrupt(bytes::kFieldOutOfBounds);
  uint8_t* p = node.data();
  size_t end = load_u32(p + kNodeIndexLengthOffset);
  size_t allocated = load_u32(p + kNodeAllocatedOffset);
  if (allocated > node.size() || offset > end || end > allocated || !edit_offset_ok(node, offset))
    return corrupt(kIndexNodeHeader);
  if (entry.size() % 8 != 0 || entry.size() < kEntryHeaderSize) return corrupt(kIndexEntry);
  // The subtraction cannot wrap because end <= allocated holds here. With allocated 96, end 80 and
  // a 24-byte entry, only 16 bytes are left and nothing is moved.
  if (entry.size() > allocated - end) return false;
  std::memmove(p + offset + entry.size(), p + offset, end - offset);
  std::memcpy(p + offset, entry.data(), entry.size());
  bytes::store_u32(p + kNodeIndexLengthOffset, uint32_t(end + entry.size()));
  return true;
}

Status remove_from_node(std::span<uint8_t> node, size_t offset, size_t length) {
  if (node.size() < kNodeIndexLengthOffset + 4) return corrupt(bytes::kFieldOutOfBounds);
  uint8_t* p = node.data();
  size_t end = load_u32(p + kNodeIndexLengthOffset);
  if (!bytes::fits(end, offset, length) || end > node.size() || !edit_offset_ok(node, offset) ||
      length % 8 != 0)
    return corrupt(kIndexNodeHeader);
  // With end 96, offset 32 and length 24, 40 bytes move from 56 to 32, bytes 72 to 95 are zeroed
  // and the index length becomes 72.
  std::memmove(p + offset, p + offset + length, end - offset - length);
  std::memset(p + end - length, 0, length);
  bytes::store_u32(p + kNodeIndexLengthOffset, uint32_t(end - length));
  return {};
}

}  // namespace ntfs_core::index
