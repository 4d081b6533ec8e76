/*
 * Splits an index root value into its header fields and node, or builds an empty one from an old
 * header. parse() copies the fields but leaves the node as a view, so the value's bytes must
 * outlive the result. It does not look at the node's own header; entries() tests that.
 */
#include "format/index_root.h"

#include <cstring>

#include "base/bytes.h"
#include "format/index_entry.h"
#include "format/index_node.h"

namespace ntfs_core::index {

Result<IndexRoot> IndexRoot::parse(std::span<const uint8_t> value) {
  uint32_t block_size = NTFS_TRY(bytes::u32_at(value, kRootBlockSizeOffset));
  if (!is_valid_block_size(block_size)) return corrupt(kIndexBlockSize);
  if (value.size() < kRootNodeOffset) return corrupt(kIndexRoot);
  return IndexRoot{value.subspan(kRootNodeOffset),
                   bytes::load_u32(value.data() + kRootAttributeTypeOffset),
                   bytes::load_u32(value.data() + kRootCollationOffset), block_size};
}

Result<std::vector<uint8_t>> empty_root_value(std::span<const uint8_t> old_value) {
  if (old_value.size() < kRootNodeOffset) return corrupt(bytes::kFieldOutOfBounds);
  // 16 + 16 = 32 bytes, stored as both index length and allocated size, so insert_into_node()
  // returns false until the node is given more room.
  constexpr uint32_t kNodeSize = kNodeHeaderSize + kEntryHeaderSize;
  std::vector<uint8_t> v(kRootNodeOffset + kNodeSize, 0);
  std::memcpy(v.data(), old_value.data(), kRootNodeOffset);
  uint8_t* node = v.data() + kRootNodeOffset;
  bytes::store_u32(node + kNodeFirstEntryOffset, kNodeHeaderSize);
  bytes::store_u32(node + kNodeIndexLengthOffset, kNodeSize);
  bytes::store_u32(node + kNodeAllocatedOffset, kNodeSize);
  uint8_t* last = node + kNodeHeaderSize;
  bytes::store_u16(last + kEntryLengthOffset, kEntryHeaderSize);
  bytes::store_u16(last + kEntryFlagsOffset, kEntryLast);
  return v;
}

}  // namespace ntfs_core::index
