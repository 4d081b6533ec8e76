#include "format/index_block.h"

#include <cstring>

#include "base/bytes.h"
#include "format/index_node.h"
#include "format/index_root.h"
#include "format/update_sequence.h"

namespace ntfs_core::index {

namespace {

// An array below 40 would overlap the VCN or the node header, which
// protecting the block for writing would then overwrite. (A block under 8
// bytes is left to apply_fixups.)
Status check_array_offset(std::span<const uint8_t> block) {
  if (block.size() >= 8 && record::array_place(block).offset < kBuiltArrayOffset)
    return corrupt(record::kUpdateSequenceArray);
  return {};
}

}  // namespace

Result<std::span<uint8_t>> parse_block(std::span<uint8_t> block, uint64_t expected_vcn) {
  if (block.size() < sizeof kIndexBlockMagic ||
      std::memcmp(block.data(), kIndexBlockMagic, sizeof kIndexBlockMagic) != 0)
    return corrupt(kIndexBlockSignature);
  NTFS_TRY_STATUS(check_array_offset(block));
  NTFS_TRY_STATUS(record::apply_fixups(block));
  // Fix-ups succeeded: the block holds at least one 512-byte sector and the
  // array ends before its first sector end.
  uint64_t vcn = bytes::load_u64(block.data() + kBlockVcnOffset);
  if (vcn != expected_vcn) return corrupt(kIndexBlockVcn);
  // Likewise the entries must start past the array.
  uint64_t first = kBlockNodeOffset + uint64_t(bytes::load_u32(block.data() + kBlockNodeOffset));
  if (first < record::array_place(block).end()) return corrupt(kIndexNodeHeader);
  return block.subspan(kBlockNodeOffset);
}

namespace {

// A zeroed block with its header and node header for `total` entry bytes.
std::vector<uint8_t> block_frame(uint32_t block_size, uint64_t vcn, size_t first, size_t total,
                                 uint8_t node_flags) {
  std::vector<uint8_t> b(block_size, 0);
  uint8_t* p = b.data();
  std::memcpy(p, kIndexBlockMagic, sizeof kIndexBlockMagic);
  bytes::store_u16(p + record::kArrayOffsetField, uint16_t(kBuiltArrayOffset));
  bytes::store_u16(p + record::kArrayCountField, uint16_t(block_size / record::kSectorSize + 1));
  bytes::store_u64(p + kBlockVcnOffset, vcn);
  uint8_t* node = p + kBlockNodeOffset;
  bytes::store_u32(node + kNodeFirstEntryOffset, uint32_t(first - kBlockNodeOffset));
  bytes::store_u32(node + kNodeIndexLengthOffset, uint32_t(first - kBlockNodeOffset + total));
  bytes::store_u32(node + kNodeAllocatedOffset, uint32_t(block_size - kBlockNodeOffset));
  node[kNodeFlagsOffset] = node_flags;
  return b;
}

// A block of the entry pieces (whole entries, or runs of them) in order.
template <class Pieces>
Result<std::vector<uint8_t>> build_of(uint32_t block_size, uint64_t vcn, const Pieces& pieces,
                                      uint8_t node_flags) {
  if (!is_valid_block_size(block_size)) return corrupt(kIndexBlockSize);
  const size_t first = first_entry_position(block_size);
  size_t total = 0;
  for (const auto& piece : pieces) {
    if (piece.size() > block_size - first - total) return corrupt(kIndexBlockOverflow);
    total += piece.size();
  }
  auto b = block_frame(block_size, vcn, first, total, node_flags);
  size_t at = first;
  for (const auto& piece : pieces) {
    if (!piece.empty()) std::memcpy(b.data() + at, piece.data(), piece.size());
    at += piece.size();
  }
  return b;
}

}  // namespace

Result<std::vector<uint8_t>> build_block(uint32_t block_size, uint64_t vcn,
                                         std::span<const std::vector<uint8_t>> entries,
                                         uint8_t node_flags) {
  return build_of(block_size, vcn, entries, node_flags);
}

Result<std::vector<uint8_t>> build_block_packed(uint32_t block_size, uint64_t vcn,
                                                std::span<const uint8_t> packed, uint8_t node_flags) {
  const std::span<const uint8_t> whole[] = {packed};
  return build_of(block_size, vcn, whole, node_flags);
}

Result<std::vector<uint8_t>> build_block_pieces(uint32_t block_size, uint64_t vcn,
                                                std::span<const std::span<const uint8_t>> pieces,
                                                uint8_t node_flags) {
  return build_of(block_size, vcn, pieces, node_flags);
}

}  // namespace ntfs_core::index
