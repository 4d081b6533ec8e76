// Texts and constants of MFT record allocation and $MFT growth
// (mft_records.cpp).
#pragma once

#include <cstdint>

namespace ntfs_core::volume {

inline constexpr const char* kMftHasNoBitmap = "$MFT has no bitmap";
inline constexpr const char* kResidentMftBitmap = "resident $MFT bitmap";
inline constexpr const char* kMftBitmapSize = "$MFT bitmap size";
inline constexpr const char* kMftBitmapDisagrees = "MFT bitmap disagrees with record";
inline constexpr const char* kMftBitmapShorter = "$MFT bitmap shorter than MFT";
inline constexpr const char* kMftGrowthWithAttributeList = "growth of $MFT with attribute list";
inline constexpr const char* kMftGrowthNotAligned = "MFT growth not aligned to record size";

// Records below this number are the system's own and never handed out.
inline constexpr uint64_t kFirstUserRecord = 24;
inline constexpr uint64_t kMftBitmapCap = uint64_t(64) << 20;
// $MFT grows by at least this many bytes (and at least one cluster).
inline constexpr uint64_t kMftGrowthBytes = 262144;

// A record number handed out, with the sequence number the new record bears.
struct FreeRecord {
  uint64_t number = 0;
  uint16_t sequence = 0;

  friend bool operator==(const FreeRecord&, const FreeRecord&) = default;
};

}  // namespace ntfs_core::volume
