// A file's unnamed $DATA laid out over its base record and extension records
// (data_layout.cpp). One shape is written and accepted for resizing: the base
// record holds every other attribute, the first extent (VCN 0, with the
// sizes) and the $ATTRIBUTE_LIST; each extension record holds exactly one
// further extent of the unnamed $DATA. A file whose runs fit in one piece
// again loses its list and its extension records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/error.h"
#include "format/record.h"
#include "volume/space/allocator.h"
#include "volume/read/stream.h"

namespace ntfs_core::volume {

inline constexpr const char* kExpectedAttributeList = "expected an attribute list";
inline constexpr const char* kOtherAttributesInExtensions =
    "attribute list with other attributes in extension records";
inline constexpr const char* kExtensionWithSeveralAttributes =
    "extension record with several attributes";
inline constexpr const char* kEmptyExtensionRecord = "empty extension record";
inline constexpr const char* kFileWithoutData = "file without data attribute";
inline constexpr const char* kResizeOfFlagged = "resize of compressed, sparse or encrypted file";
inline constexpr const char* kListWithResidentData = "attribute list with resident data";

// Room figures of a layout, in bytes.
inline constexpr size_t kFirstExtentPairsRoom = 64;  // most mapping pairs of the base's extent
inline constexpr size_t kExtentHeader = 64;          // header kept for the first extent
inline constexpr size_t kExtensionOverhead = 128;    // record header, attribute header, end
inline constexpr size_t kResidentListHeader = 24;
inline constexpr size_t kDataEntrySize = 32;      // a list entry of an unnamed $DATA extent
inline constexpr size_t kMostResidentPieces = 65;  // $DATA entries of a resident list
inline constexpr size_t kNonResidentListNeed = 160;
inline constexpr size_t kListPairsRoom = 32;  // most mapping pairs of a non-resident list

// What a resize leaves to do once the caller is done with the base record.
struct DataLayout {
  // Clusters claimed by the resize; their $Bitmap bytes are flushed by it.
  std::vector<allocator::Extent> allocated_extents;
  // Clusters given up, released after the records are written.
  std::vector<allocator::Extent> freed_extents;
  // Extension records made by the resize, written before the base record.
  std::vector<record::FileRecord> new_records;
  // Former extension records no longer used, freed after the base record.
  std::vector<record::FileRecord> dropped_records;
  // A former resident value, for offset 0 of the new clusters.
  std::optional<std::vector<uint8_t>> moved_value;
  // The whole run list after a multi-record layout (the base holds its first piece).
  std::optional<RunList> full_runs;
  // A non-resident $ATTRIBUTE_LIST: its runs and its value padded to its allocated size.
  std::optional<std::pair<RunList, std::vector<uint8_t>>> list_write;
};

// Pieces of a run list, one per record: [first run, end run).
using RunPieces = std::vector<std::pair<size_t, size_t>>;

// Cuts `runs` greedily into pieces whose mapping pairs (terminator included)
// fit `first_room` for the first piece and `other_room` for every later one.
// Unsupported "record full" when a piece cannot take its next run. An empty
// list gives one empty piece.
Result<RunPieces> encode_per_record(std::span<const runlist::Run> runs, size_t first_room,
                                    size_t other_room);

// The unnamed $DATA of a multi-record file, over all its records, and the
// extension records that hold its further extents (first appearance order).
struct DataExtents {
  Stream stream;
  std::vector<uint64_t> records;
};

// Where each piece after the first goes: a new or a reused extension record.
struct PieceRecord {
  uint64_t reference = 0;  // sequence << 48 | number
  uint16_t id = 0;         // the extent's attribute id in that record
  bool reused = false;
};

// The input of Volume::spread_runs: the base record without its $DATA and
// list, the other attributes' list entries, and the new attributes' ids.
struct SpreadInput {
  record::FileRecord base;
  struct Entry {
    uint32_t type_code = 0;
    uint64_t lowest_vcn = 0;
    std::u16string name;
    uint64_t reference = 0;
    uint16_t id = 0;
  };
  std::vector<Entry> entries;  // of the attributes left in `base`, in record order
  uint16_t data_id = 0;
  uint16_t list_id = 0;
  attribute::Sizes sizes;
  bool resident_list = true;
  RunList list_runs;  // the non-resident list's clusters
};

struct Spread {
  record::FileRecord base;
  std::vector<record::FileRecord> records;  // new extension records, in piece order
  std::optional<std::pair<RunList, std::vector<uint8_t>>> list_write;
};

}  // namespace ntfs_core::volume
