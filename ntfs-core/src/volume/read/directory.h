// A directory's opened "$I30" index and the results of lookup, listing and
// stat.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "format/attribute_type.h"
#include "format/filename.h"
#include "format/record.h"
#include "volume/read/stream.h"

namespace ntfs_core::volume {

inline constexpr uint64_t kRootRecord = 5;

inline constexpr const char* kUpcaseHasNoData = "$UpCase has no data";
inline constexpr const char* kUpcaseTooShort = "$UpCase is too short";
inline constexpr const char* kDirectoryHasNoIndexRoot = "directory has no index root";
inline constexpr const char* kNotFileNameIndex = "directory index is not a file name index";
inline constexpr const char* kIndexWithoutAllocation = "index has children but no allocation";
inline constexpr const char* kIndexBlockOutsideAllocation = "index block outside allocation";
inline constexpr const char* kIndexTooDeep = "index too deep";
inline constexpr const char* kIndexBlockRevisited = "index block referenced twice";
inline constexpr const char* kNoStandardInformation = "record has no standard information";
inline constexpr const char* kParentChainTooLong = "directory parent chain too long";
inline constexpr const char* kLinkTargetForm = "link target form";

// A directory index has at most this many levels, the root node included.
inline constexpr unsigned kIndexMaxDepth = 16;

struct DirectoryIndex {
  std::optional<Stream> allocation;  // $INDEX_ALLOCATION "$I30"; absent when all fits the root
  std::vector<uint8_t> node;         // root node: a copy of the $INDEX_ROOT value from byte 16
  uint32_t attribute_type = attribute::kTypeFileName;
  uint32_t collation = 0;
  uint32_t block_size = 0;
  uint64_t record = 0;
  // The record that holds $INDEX_ROOT: the directory's own, or the extension
  // record its attribute list names; `node_offset` is the root node's offset
  // inside that record's image.
  uint64_t root_record = 0;
  uint64_t node_offset = 0;
};

// One entry of a directory index: a listing element, or what a lookup found.
struct IndexedName {
  uint64_t record = 0;
  uint16_t sequence = 0;
  filename::FileName file_name;
};

// A found entry with where it lies in the index.
struct NameLookup : IndexedName {
  bool in_block = false;
  uint64_t block_vcn = 0;
  std::optional<uint64_t> child;
  uint64_t entry_offset = 0;  // node-relative
  uint64_t entry_length = 0;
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
