// Texts and constants of opening a volume and judging its state (Volume::open,
// check_runs, volume_information, logfile_state, check_writable,
// restore_mirror in mount.cpp).
//
// The NotSafeToWrite texts are part of the engine's interface: the
// file-system module recognises refusals by phrases in them.
#pragma once

#include <cstdint>

namespace ntfs_core::volume {

// $MFTMirr holds copies of records 0 to 3.
inline constexpr uint64_t kMirroredRecords = 4;
inline constexpr uint64_t kLogFileRecord = 2;
inline constexpr uint64_t kVolumeRecord = 3;

// Opening and locating $MFT.
inline constexpr const char* kBootSectorTooShort = "boot sector too short";
inline constexpr const char* kBootSectorChanged = "boot sector changed since mount";
inline constexpr const char* kMftRecordNotInUse = "$MFT record not in use";
inline constexpr const char* kMftHasNoData = "$MFT has no data attribute";
inline constexpr const char* kMftDataNotAtVcn0 = "$MFT data does not start at VCN 0";
inline constexpr const char* kMftSizeExceedsRuns = "$MFT size exceeds its runs";
inline constexpr const char* kMftExtentsNotContiguous = "$MFT extents not contiguous";
// A run that leaves the volume, or whose byte positions do not fit 64 bits.
inline constexpr const char* kRunOutsideVolume = "run outside volume";
// $MFTMirr's own runs do not hold the mirror region where the boot sector
// puts it, so restoring it could overwrite something else.
inline constexpr const char* kMirrorOutsideItsRuns = "$MFTMirr does not hold the mirror region";

// Volume information and $LogFile.
inline constexpr const char* kVolumeHasNoInformation = "$Volume has no volume information";
inline constexpr const char* kLogFileHasNoData = "$LogFile has no data";
inline constexpr const char* kLogFileTooShort = "$LogFile is too short";

// Refusals of the write-safety check, in the order they are tested.
inline constexpr const char* kUnsupportedVersion = "unsupported NTFS version";
inline constexpr const char* kMarkedDirty = "volume is marked dirty";
inline constexpr const char* kPendingMaintenance = "volume has pending maintenance";
inline constexpr const char* kMftNotInitialized = "$MFT is not fully initialized";
inline constexpr const char* kLogFileUnreadable = "log file is unreadable";
inline constexpr const char* kLogFileInUse = "log file is in use";
inline constexpr const char* kDirtyByOtherSystem = "volume was marked dirty by another system";
inline constexpr const char* kHibernated = "Windows is hibernated";

}  // namespace ntfs_core::volume
