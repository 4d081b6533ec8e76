// NTFS times (100-nanosecond ticks since 1601-01-01) to and from Unix
// seconds and nanoseconds.
#pragma once

#include <cstdint>
#include <optional>

#include "ntfs_ffi.h"

namespace ntfs_ffi {

inline constexpr int64_t kSecondsFrom1601To1970 = 11'644'473'600;
inline constexpr uint64_t kTicksPerSecond = 10'000'000;
inline constexpr uint64_t kNtfsTimeOf1970 = 116'444'736'000'000'000;

struct UnixTime {
  int64_t sec = 0;
  uint32_t nsec = 0;
  friend bool operator==(const UnixTime&, const UnixTime&) = default;
};

// Exact for every tick count.
UnixTime from_ntfs_time(uint64_t ticks);

// Times before 1601 become 1601 plus the nanosecond ticks; times beyond the
// last tick count (about the year 60,056) saturate at it.
uint64_t to_ntfs_time(int64_t sec, uint32_t nsec);

// A time given through the C interface; none for a null pointer (kept).
std::optional<uint64_t> given_time(const NtfsTime* time);

// The real-time clock; a clock set before 1970 reads as 1970-01-01.
uint64_t now_ntfs_time();

}  // namespace ntfs_ffi
