// Single-node edits of a directory's "$I30" index and what removal learns
// about a block's parent. An edit of the root changes the caller's directory
// record in memory; an edit of a block is staged at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "volume/read/directory.h"

namespace ntfs_core::volume {

inline constexpr const char* kIndexRootFull = "index root full";
inline constexpr const char* kIndexBlockFull = "index block full";
inline constexpr const char* kIndexRootNodeSize = "index root node size";
inline constexpr const char* kIndexEntryOutsideNode = "index entry outside its node";
inline constexpr const char* kFileNameMissingFromParent = "file name missing from parent index";
inline constexpr const char* kEmptyLeafUnderDeletedEntry = "empty index leaf under a deleted entry";
inline constexpr const char* kIndexBlockNotReferenced = "index block is not referenced";
inline constexpr const char* kEntryWithoutChild = "entry without child in a non-leaf node";
inline constexpr const char* kIndexBlocksWithoutBitmap = "index has blocks but no bitmap";
inline constexpr const char* kIndexBitmapTooShort = "index bitmap too short";

// Offsets are node-relative; lengths are whole entries.
namespace edit {
// Removes (offset, length) and inserts `entry` there.
struct Replace {
  uint64_t offset = 0, length = 0;
  std::vector<uint8_t> entry;
};
// Removes (offset, length); the edit reports whether the node's first entry
// is now its end entry.
struct Remove {
  uint64_t offset = 0, length = 0;
};
// Replaces (offset, length) by an end entry pointing to `child`.
struct CollapseToChild {
  uint64_t offset = 0, length = 0, child = 0;
};
// Inserts `entry` at `offset` of a block.
struct InsertInBlock {
  uint64_t offset = 0;
  std::vector<uint8_t> entry;
};
// Replaces (offset, length) by a plain end entry and clears the node's
// children flag.
struct CollapseToLeaf {
  uint64_t offset = 0, length = 0;
};
// Copies `bytes` over as many bytes at `offset`.
struct Overwrite {
  uint64_t offset = 0;
  std::vector<uint8_t> bytes;
};
}  // namespace edit

using IndexEdit = std::variant<edit::Replace, edit::Remove, edit::CollapseToChild,
                               edit::InsertInBlock, edit::CollapseToLeaf, edit::Overwrite>;

// The node whose entry points to a block, with that entry's neighbours.
struct BlockParent {
  bool parent_in_block = false;
  uint64_t parent_vcn = 0;
  std::vector<uint8_t> pointer;
  uint64_t pointer_offset = 0;
  bool pointer_is_end = false;
  struct Previous {
    std::vector<uint8_t> entry;
    uint64_t offset = 0;
    uint64_t child = 0;
  };
  std::optional<Previous> previous;
  std::optional<uint64_t> next_child;
};

// Where a name's own entry lies, found by one descent without copies.
struct ExactEntry {
  bool in_block = false;
  uint64_t vcn = 0;
  uint64_t entry_offset = 0;  // node-relative
  uint64_t entry_length = 0;
  std::optional<uint64_t> child;
  std::shared_ptr<const std::vector<uint8_t>> block;  // the block that holds it, when in one
};

class Volume;

// The entry of exactly `name` (naming `record` when given), when the descent
// a lookup makes meets it before any other key that collates equal: the
// entry that lookup_name finds then. None in every other case (a case
// variant on the way, no such entry, a damaged node), for which the caller
// asks lookup_name. A failed device read is an error, not a reason to ask
// again: the change it was for fails whole.
Result<std::optional<ExactEntry>> exact_entry(Volume& v, const DirectoryIndex& index, std::u16string_view name,
                                      std::optional<uint64_t> record);

// The byte offset of block `vcn` in the index allocation.
Result<uint64_t> index_block_offset(const DirectoryIndex& index, uint32_t cluster_size, uint64_t vcn);
// The allocation's runs; Corrupt when there is no allocation or it is not a
// plain non-resident stream.
Result<const Stream::NonResident*> index_allocation_runs(const DirectoryIndex& index);

}  // namespace ntfs_core::volume
