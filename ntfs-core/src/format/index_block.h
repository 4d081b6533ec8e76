// Index blocks ("INDX"): fixed-size nodes of $INDEX_ALLOCATION, protected by
// an update sequence. Header: signature, update sequence offset and count,
// log sequence number, the block's own VCN at 16, the node from 24.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace ntfs_core::index {

inline constexpr const char* kIndexBlockSignature = "index block signature";
inline constexpr const char* kIndexBlockVcn = "index block VCN";
inline constexpr const char* kIndexBlockOverflow = "index block overflow";

inline constexpr char kIndexBlockMagic[4] = {'I', 'N', 'D', 'X'};
inline constexpr size_t kBlockVcnOffset = 16;
inline constexpr size_t kBlockNodeOffset = 24;
inline constexpr size_t kBuiltArrayOffset = 40;

// Block offset of the first entry in blocks built here: the first multiple of
// 8 after an update sequence array at 40 covering every sector.
constexpr size_t first_entry_position(uint32_t block_size) { return 48 + 8 * (block_size / 2048); }

// Checks the signature, undoes the fix-ups in place and checks the VCN; the
// node is the block from offset 24.
Result<std::span<uint8_t>> parse_block(std::span<uint8_t> block, uint64_t expected_vcn);

// A block of `block_size` bytes holding `entries` in order; the update
// sequence is left for the writer (protect_with, advance 1).
Result<std::vector<uint8_t>> build_block(uint32_t block_size, uint64_t vcn,
                                         std::span<const std::vector<uint8_t>> entries,
                                         uint8_t node_flags);
// The same block for entries that lie packed one after another in `packed`.
Result<std::vector<uint8_t>> build_block_packed(uint32_t block_size, uint64_t vcn,
                                                std::span<const uint8_t> packed, uint8_t node_flags);
// The same for packed entries given as consecutive pieces, copied in order.
Result<std::vector<uint8_t>> build_block_pieces(uint32_t block_size, uint64_t vcn,
                                                std::span<const std::span<const uint8_t>> pieces,
                                                uint8_t node_flags);

}  // namespace ntfs_core::index
