// The repair (Volume::repair, repair.cpp): texts, limits, and the two index
// walks its duplicate fix uses.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "volume/read/directory.h"

namespace ntfs_core::volume {
class Volume;
}

namespace ntfs_core::volume::check {

inline constexpr const char* kNeedsChkdsk = "volume has errors that need chkdsk";
inline constexpr const char* kLeftProblems = "repair left problems that need chkdsk";
inline constexpr const char* kKeepsStaleEntries = "index keeps stale entries";
inline constexpr const char* kKeepsDuplicateEntries = "index keeps duplicate entries";

inline constexpr unsigned kMaxFixPasses = 64;
inline constexpr unsigned kMaxBlockRewrites = 1024;
inline constexpr unsigned kMaxDuplicateRemovals = 4096;

// One entry of an index with its place.
struct PlacedEntry {
  bool in_block = false;
  uint64_t vcn = 0;
  uint64_t offset = 0;  // node-relative
  uint64_t length = 0;
  uint64_t reference = 0;
  std::u16string name;
  bool leaf = false;  // its node has no children
};

// Every entry of the subtree under `node` (the root when `vcn` is none),
// each followed by the entries of its child block.
Result<std::vector<PlacedEntry>> collect_subtree(Volume& v, const DirectoryIndex& index,
                                                 std::span<const uint8_t> node,
                                                 std::optional<uint64_t> vcn, unsigned depth);

// A block to write again: its VCN, its node's children flag and its entries
// (the end entry last).
struct BlockRewrite {
  uint64_t vcn = 0;
  bool has_children = false;
  std::vector<std::vector<uint8_t>> entries;
};

// The first block (in index order) holding an entry that is not below the
// name bounding its subtree: that entry and all after it leave the block,
// whose end entry keeps the offending entry's child. None when every block
// is in place.
Result<std::optional<BlockRewrite>> rebuild_index(Volume& v, const DirectoryIndex& index,
                                                  std::span<const uint8_t> node,
                                                  std::optional<uint64_t> vcn,
                                                  const std::optional<std::u16string>& bound,
                                                  unsigned depth);

}  // namespace ntfs_core::volume::check
