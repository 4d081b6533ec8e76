// The $INDEX_ROOT value: indexed attribute type, collation rule, index block
// size, then the root node (header and entries) from offset 16.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace ntfs_core::index {

inline constexpr const char* kIndexRoot = "index root";
inline constexpr const char* kIndexBlockSize = "index block size";

inline constexpr size_t kRootAttributeTypeOffset = 0;
inline constexpr size_t kRootCollationOffset = 4;
inline constexpr size_t kRootBlockSizeOffset = 8;
inline constexpr size_t kRootNodeOffset = 16;

inline constexpr uint32_t kMinBlockSize = 512;
inline constexpr uint32_t kMaxBlockSize = 0x100000;

// A power of two in 512 .. 1 MiB.
constexpr bool is_valid_block_size(uint64_t size) {
  return size >= kMinBlockSize && size <= kMaxBlockSize && (size & (size - 1)) == 0;
}

struct IndexRoot {
  std::span<const uint8_t> node;  // the value from offset 16
  uint32_t attribute_type = 0;
  uint32_t collation = 0;
  uint32_t block_size = 0;

  static Result<IndexRoot> parse(std::span<const uint8_t> value);
};

// A 48-byte root value holding only a last entry, keeping the first 16 bytes
// (type, collation rule, block size, clusters per block) of `old_value`.
Result<std::vector<uint8_t>> empty_root_value(std::span<const uint8_t> old_value);

}  // namespace ntfs_core::index
