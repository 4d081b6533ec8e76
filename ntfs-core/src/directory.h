// A directory's opened "$I30" index and the results of lookup, listing and
// stat.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "filename.h"
#include "stream.h"

namespace ntfs_core::volume {

inline constexpr uint64_t kRootRecord = 5;

struct DirectoryIndex {
  std::optional<Stream> allocation;   // $INDEX_ALLOCATION "$I30"; absent when all fits the root
  std::span<const uint8_t> node;      // root node: $INDEX_ROOT value from byte 16 (borrows the record)
  uint32_t attribute_type = 0x30;
  uint32_t collation = 0;
  uint32_t block_size = 0;
  uint64_t record = 0;
  uint64_t node_offset = 0;           // root node's offset inside the record image
};

struct NameLookup {
  bool in_block = false;
  uint64_t block_vcn = 0;
  std::optional<uint64_t> child;
  filename::FileName file_name;
  uint64_t record = 0;
  uint16_t sequence = 0;
  uint64_t entry_offset = 0;  // node-relative
  uint64_t entry_length = 0;
};

// The fields of a NameLookup that callers outside the index code need.
struct FoundEntry {
  filename::FileName file_name;
  uint64_t record = 0;
  uint16_t sequence = 0;
};

struct IndexedName {
  uint64_t record = 0;
  uint16_t sequence = 0;
  filename::FileName file_name;
};

struct Stat {
  uint64_t record = 0;
  uint64_t parent = kRootRecord;
  uint64_t size = 0;
  uint64_t allocated_size = 0;
  uint64_t created = 0;
  uint64_t modified = 0;
  uint64_t changed = 0;
  uint64_t accessed = 0;
  uint32_t attributes = 0;
  uint32_t reparse_tag = 0;
  uint16_t link_count = 1;
  bool is_directory = false;
};

}  // namespace ntfs_core::volume
