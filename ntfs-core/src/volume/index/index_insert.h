// Insertion into a directory's "$I30" index, worked out in memory first and
// written afterwards, so a caller can prepare everything before it writes:
//
//   auto plan = NTFS_TRY(v.insert_name(directory, name, entry));  // record changed in memory
//   ... the caller's own record changes ...
//   NTFS_TRY_STATUS(v.apply_insert_plan(directory, plan));         // blocks and the record staged
//
// Both steps run inside a savepoint: a failed step leaves the directory
// record, the allocator and the staged writes as they were.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "format/attribute.h"
#include "format/record.h"
#include "format/runlist.h"
#include "volume/data/data_layout.h"
#include "volume/data/file_records.h"

namespace ntfs_core::volume {

inline constexpr const char* kIndexBlockTooSmallToSplit = "index block too small to split";
inline constexpr const char* kIndexRootLargerThanBlock = "index root larger than an index block";
inline constexpr const char* kResidentIndexAllocation = "resident index allocation";
inline constexpr const char* kIndexBitmapSize = "index bitmap size";
inline constexpr const char* kIndexBitmapWithoutAllocation = "index bitmap without allocation";

// A non-resident index bitmap is read whole up to this size.
inline constexpr uint64_t kIndexBitmapCap = 1 << 20;
// A resident index bitmap of at most this many bytes takes no more room in
// the record than its non-resident form would: it stays.
inline constexpr size_t kIndexBitmapKeptInRecord = 48;
// The index allocation doubles, at most this many blocks at a time.
inline constexpr uint64_t kIndexGrowthLimit = 64;

// One node on the way from the root to the leaf, root first.
struct IndexPathStep {
  bool in_block = false;
  uint64_t vcn = 0;
  std::vector<std::vector<uint8_t>> entries;  // every entry, the end entry last
  size_t parent_position = 0;                 // the parent's entry that points here
  uint8_t has_children = 0;                   // bit 0 of the node flags
  // A step of an unfilled path holds its node's bytes (the block as read,
  // or a copy of the root node) instead of `entries` until a split needs
  // them (fill_entries): most insertions change one leaf, built from bytes.
  std::shared_ptr<const std::vector<uint8_t>> unfilled;
  size_t node_offset = 0;  // where the node starts in `unfilled`
  // What the descent saw of the held node (node-relative): where its
  // entries start and end, and where its entry `seen_position` starts.
  // An insertion there packs the node's bytes without walking it again.
  size_t seen_position = 0;
  size_t first_offset = 0, position_offset = 0, end_offset = 0;
};

// Copies the entries of a step's held node into `entries`; nothing for a
// step already filled. The descent checked the node whole.
Status fill_entries(IndexPathStep& step);

// The index allocation and its bitmap while an insertion grows them.
struct IndexAllocationState {
  std::vector<runlist::Run> allocation_runs;
  std::vector<uint8_t> bitmap;  // the whole $BITMAP value; block n is bit n
  std::vector<runlist::Run> bitmap_runs;
  std::vector<std::pair<uint64_t, uint64_t>> allocated_extents;  // claimed here
  std::vector<uint64_t> changed_bitmap_bytes;  // kept for a non-resident bitmap
  std::vector<uint64_t> spare_blocks;          // added but not taken yet
  uint32_t block_size = 0;
  uint64_t allocation_size = 0;
  bool bitmap_in_record = true;
  // A non-resident bitmap's sizes as its attribute states them, and whether
  // this insertion extended it (its attribute is then rewritten).
  uint64_t bitmap_allocated = 0;
  uint64_t bitmap_initialized = 0;
  bool bitmap_grew = false;
};

// The nodes from the root to where a name goes (or, stopping at an equal
// key, to the node that holds it), and the position there.
struct IndexPath {
  std::vector<IndexPathStep> steps;
  size_t position = 0;
};

// A whole INDX block as it goes to disk, update sequence applied.
struct BlockImage {
  uint64_t vcn = 0;
  std::vector<uint8_t> bytes;
};

struct IndexPlan {
  std::vector<std::pair<uint64_t, uint64_t>> allocated_extents;
  std::vector<std::pair<uint64_t, uint8_t>> bitmap_writes;  // non-resident bitmap bytes, sorted
  std::vector<runlist::Run> bitmap_runs;
  std::vector<BlockImage> new_blocks;      // written before the directory record
  std::vector<BlockImage> changed_blocks;  // written after it, top of the tree first
  // Zero-filled blocks of freshly claimed clusters, written straight to the
  // device: nothing references them before the record is committed.
  std::vector<uint64_t> spare_blocks;
  std::vector<runlist::Run> allocation_runs;
  uint32_t block_unit = 0;  // bytes per VCN step
  uint32_t block_size = 0;
  // The directory's extension records that the change rewrites, takes or
  // frees (the base record is the caller's), and the clusters of a list it
  // replaced: written with the directory record.
  DataLayout records;
};

// The usable entry bytes of an index block: 464 for 512, 4032 for 4096.
uint32_t index_block_capacity(uint32_t block_size);

// The median at which an overflowing node of these entries splits: the
// smallest w >= 1 whose entries 0..w reach half the total, at most count - 3.
size_t split_median(const std::vector<std::vector<uint8_t>>& entries);

// The end entry that closes a lower half: 16 bytes with flags 2, or 24 bytes
// with flags 3 carrying `child`.
std::vector<uint8_t> end_entry(std::optional<uint64_t> child);

// The number of blocks one growth adds to an allocation of `blocks` blocks
// (`allocation_size` bytes): one, then doubling, at most 64; a whole number
// of clusters when clusters are larger than blocks.
uint64_t growth_blocks(uint64_t allocation_size, uint32_t block_size, uint32_t cluster_size);

// The bytes per VCN step of an index: the cluster size when clusters are no
// larger than blocks, else 512.
uint32_t index_block_unit(uint32_t block_size, uint32_t cluster_size);

class Volume;

// The name that the three attributes of a directory index carry.
inline constexpr const char* kIndexName = "$I30";
inline constexpr std::u16string_view kIndexNameUnits = u"$I30";

// The directory's own $INDEX_ROOT "$I30", resident and holding its value.
Result<attribute::Attribute> find_index_root(const record::FileRecord& directory);
// The same in whichever of the directory's records it lies.
Result<FoundAttribute> index_root_of(const FileRecords& directory);
// The name bytes of a $FILE_NAME key: longer than 64 bytes and holding the
// 2 x n bytes its length byte announces.
Result<std::span<const uint8_t>> index_key_name(std::span<const uint8_t> key);
// UTF-16LE bytes as units (a trailing odd byte ignored).
std::u16string name_units(std::span<const uint8_t> name_bytes);
// An INDX block of `entries`, protected for disk with update sequence 1.
Result<BlockImage> build_split_block(uint32_t block_size, uint64_t vcn,
                                     std::span<const std::vector<uint8_t>> entries,
                                     uint8_t node_flags);
// NotSafeToWrite "writes are not enabled" until the write check has passed.
Status require_writes(const Volume& v);

}  // namespace ntfs_core::volume
