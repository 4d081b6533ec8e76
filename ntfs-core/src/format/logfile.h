// The restart pages of $LogFile (its first two 4 KiB pages), from which the
// write-safety check learns whether the log was left clean, empty or in use.
//
// Restart page (little-endian, protected by an update sequence array):
// 0 "RSTR" ("CHKD" after chkdsk changed the log); 4/6 update sequence array
// offset and count; 8 chkdsk LSN; 16 system page size u32 (must be 4096);
// 20 log page size; 24 restart area offset u16.
// Restart area: 0 current LSN u64; 8 log clients; 10 client free list;
// 12 client in-use list u16 (0xFFFF: none); 14 flags u16 (bit 1: clean).
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"

namespace ntfs_core::logfile {

inline constexpr const char* kLogFileModifiedByChkdsk = "log file modified by chkdsk";
inline constexpr const char* kLogPageSize = "log page size";
inline constexpr const char* kLogRestartAreaOffset = "log restart area offset";
inline constexpr const char* kLogRestartPageSignature = "log restart page signature";

inline constexpr uint32_t kRestartPageSize = 4096;

enum class LogState : uint8_t {
  Clean = 0,
  Empty = 1,  // both restart pages all 0xFF, as this engine leaves the log
  InUse = 2,
};

struct RestartPage {
  uint64_t current_lsn = 0;
  bool clean = false;
  friend bool operator==(const RestartPage&, const RestartPage&) = default;
};

// Parses one restart page; fix-ups are undone on a private copy.
Result<RestartPage> parse_restart_page(std::span<const uint8_t> page);

// The log's state from its two restart pages: Empty when both are whole
// (4096-byte) pages of 0xFF bytes; otherwise the valid page with the larger
// current LSN decides (page 0 on a tie). Fails, with page 0's error, only
// when neither page parses.
Result<LogState> state(std::span<const uint8_t> page0, std::span<const uint8_t> page1);

}  // namespace ntfs_core::logfile
