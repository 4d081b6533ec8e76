// A file's unnamed $DATA laid out over its base record and extension records
// (data_layout.cpp), and what any change of a file's records leaves to
// write. The first extent (VCN 0, with the sizes) lies in the base record;
// the further extents fill extension records, beside whatever else the file
// keeps there (file_records.h places them). A file whose attributes all fit
// in its base record again loses its list and its extension records.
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
inline constexpr const char* kFileWithoutData = "file without data attribute";
inline constexpr const char* kResizeOfFlagged = "resize of compressed, sparse or encrypted file";
inline constexpr const char* kListWithResidentData = "attribute list with resident data";

// The most mapping pairs of the first extent, which stays in the base record.
inline constexpr size_t kFirstExtentPairsRoom = 64;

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
// extension records that hold extents of it (first appearance order).
struct DataExtents {
  Stream stream;
  std::vector<uint64_t> records;
};

}  // namespace ntfs_core::volume
