/*
 * Converts between NTFS ticks and Unix time by shifting the epoch and scaling the units. Values
 * outside the tick range are clamped, so no conversion reports an error. Times from a caller and
 * from the clock both pass through to_ntfs_time.
 */
#include "ntfs_time.h"

#include <ctime>
#include <limits>

#include "base/bytes.h"

namespace ntfs_ffi {

// Five ticks past kNtfsTimeOf1970 give sec 0 and nsec 500.
UnixTime from_ntfs_time(uint64_t ticks) {
  // ticks / 10^7 < 2^41: the subtraction cannot wrap.
  return UnixTime{static_cast<int64_t>(ticks / kTicksPerSecond) - kSecondsFrom1601To1970,
                  static_cast<uint32_t>(ticks % kTicksPerSecond * 100)};
}

uint64_t to_ntfs_time(int64_t sec, uint32_t nsec) {
  constexpr uint64_t kLast = std::numeric_limits<uint64_t>::max();
  // Rounds down to whole ticks: 199 ns becomes 1.
  const uint64_t sub_second = nsec / 100;
  if (sec < -kSecondsFrom1601To1970) return sub_second;
  // sec >= -offset: the sum is in [0, 2^63 + offset), exact in modular arithmetic.
  const uint64_t since_1601 = static_cast<uint64_t>(sec) + static_cast<uint64_t>(kSecondsFrom1601To1970);
  const auto whole = ntfs_core::bytes::checked_mul(since_1601, kTicksPerSecond);
  if (!whole) return kLast;
  // A product that fits can still overflow here.
  const auto ticks = ntfs_core::bytes::checked_add(*whole, sub_second);
  return ticks ? *ticks : kLast;
}

std::optional<uint64_t> given_time(const NtfsTime* time) {
  if (time == nullptr) return std::nullopt;
  return to_ntfs_time(time->sec, time->nsec);
}

uint64_t now_ntfs_time() {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return kNtfsTimeOf1970;
  return to_ntfs_time(now.tv_sec, static_cast<uint32_t>(now.tv_nsec));
}

}  // namespace ntfs_ffi
