// Texts and constants of record writes, write sessions and the journal file
// (session.cpp, journal_file.cpp).
//
// The NotSafeToWrite texts are part of the engine's interface: the file-system
// module recognises "needs repair" in them.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "journal/journal_file.h"

namespace ntfs_core::volume {

inline constexpr const char* kWritesNotEnabled = "writes are not enabled";
inline constexpr const char* kLogFileIsResident = "$LogFile is resident";
inline constexpr const char* kInterruptedWithoutJournal = "interrupted without a journal: needs repair";
inline constexpr const char* kInterruptedOutsideSession =
    "interrupted outside a journal session: needs repair";
inline constexpr const char* kPartialChangeNeedsRepair =
    "a failed change is partly on the volume: needs repair";
inline constexpr const char* kJournalFileInUse = "the journal file is in use";
inline constexpr const char* kJournalFileLayout = "journal file layout";
inline constexpr const char* kJournalFileOutsideVolume = "journal file outside the volume";
inline constexpr const char* kJournalFileOverMetadata = "journal file overlaps the volume's metadata";

// The journal file's name in the root directory.
inline constexpr std::u16string_view kJournalFileName = u".varnontfs-journal";
// A journal file must hold at least this many bytes.
inline constexpr uint64_t kMinJournalFileSize = 65536;
// $LogFile is filled with 0xFF in pieces of this size.
inline constexpr uint64_t kLogFileFillPiece = 1 << 20;

// The volume flags lie at this offset of the $VOLUME_INFORMATION value.
inline constexpr size_t kVolumeFlagsOffset = 10;

// The journal file found on a volume: its record and its extents.
struct JournalFile {
  uint64_t record = 0;
  std::vector<journal::Extent> extents;
};

}  // namespace ntfs_core::volume
