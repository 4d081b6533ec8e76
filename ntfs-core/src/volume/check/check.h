// The consistency check (Volume::check, check.cpp): texts of its problems
// and errors, and the index walk it shares with the repair.
//
// Problem templates: each "{}" is filled, in order, with a record or
// directory number in decimal or an error's text rendering.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "format/collation.h"
#include "volume/space/bits.h"
#include "volume/check/check_report.h"
#include "volume/read/directory.h"

namespace ntfs_core::volume {
class Volume;
}

namespace ntfs_core::volume::check {

inline constexpr const char* kMirrorDiffers = "$MFTMirr differs from $MFT on a clean volume";
inline constexpr const char* kDamagedAttributeList = "record {} has a damaged attribute list: {}";
inline constexpr const char* kUnreadableRecord = "record {} is marked in use but unreadable: {}";
inline constexpr const char* kFreeInMftBitmap = "record {} is in use but free in the MFT bitmap";
inline constexpr const char* kDamagedAttribute = "record {} has a damaged attribute: {}";
inline constexpr const char* kDamagedRunlist = "record {} has a damaged runlist: {}";
inline constexpr const char* kPointsOutside = "record {} points outside the volume";
inline constexpr const char* kSharesClusters = "record {} shares clusters with another file";
inline constexpr const char* kUsesFreeClusters = "record {} uses clusters that are marked free";
inline constexpr const char* kDamagedIndex = "directory {} has a damaged index: {}";
inline constexpr const char* kNameOfFreeRecord = "directory {} has a name pointing to free record {}";
inline constexpr const char* kStaleNameForRecord = "directory {} has a stale name for record {}";

// Errors that end the check.
inline constexpr const char* kBitmapHasNoData = "$Bitmap has no data";
inline constexpr const char* kBitmapSize = "$Bitmap size";
inline constexpr const char* kVolumeLargerThanBitmap = "volume is larger than its cluster bitmap";
// Errors inside one directory's examination.
inline constexpr const char* kIndexBitmapSize = "index bitmap size";
inline constexpr const char* kEntryDisagreesWithNode = "index entry disagrees with its node about children";
inline constexpr const char* kBlockFreeInIndexBitmap = "index block in use but free in the index bitmap";
inline constexpr const char* kEntriesOutOfOrder = "index entries out of order";
inline constexpr const char* kTwoFilesUnderOneName = "two files under one name";
inline constexpr const char* kEntryNotReachable = "index entry not reachable by search";
inline constexpr const char* kSearchFindsOtherFile = "index search finds a different file";

inline constexpr uint64_t kBitmapCap = uint64_t(1) << 30;
inline constexpr uint64_t kIndexBitmapCap = uint64_t(1) << 20;
// The record of $Bitmap.
inline constexpr uint64_t kBitmapRecord = 6;

// Fills the "{}" places of `pattern` with `args` in order.
std::string format_problem(std::string_view pattern, std::initializer_list<std::string> args);

// The name units of a $FILE_NAME value or an index key: Corrupt "field out
// of bounds" unless it holds 66 + 2 x name length bytes.
Result<std::u16string> key_units(std::span<const uint8_t> key);

// One index entry as the walk meets it.
struct CheckedEntry {
  uint64_t reference = 0;
  std::u16string name;
};

// The index of one directory under examination: its opened root, its index
// bitmap and the blocks seen so far in this walk.
struct IndexWalk {
  Volume& volume;
  const DirectoryIndex& index;
  std::span<const uint8_t> bitmap;
  std::unordered_set<uint64_t> seen{};
};

// Checks one node and the subtree below it: appends its entries (file
// reference, name) in index order, each child block's entries before the
// entry that points to it, and the VCNs of leaf blocks that hold only their
// end entry. A block reached twice is corruption.
Status verify_subtree(IndexWalk& walk, std::span<const uint8_t> node, unsigned depth,
                      std::vector<CheckedEntry>& entries, std::vector<uint64_t>& empty_blocks);

// Whether two entries of `sorted` (ordered by collated name) bear the same
// name unit by unit. Names that differ only in case are different names
// (POSIX names made by other systems); they lie side by side in the order.
bool has_duplicate_names(std::span<const CheckedEntry> sorted, collation::Upcase upcase);

}  // namespace ntfs_core::volume::check
