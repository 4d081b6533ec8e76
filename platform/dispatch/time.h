// A point on the monotonic clock in nanoseconds of uptime. While a
// ManualClock lives, now() is that clock's time instead.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>

namespace dispatch {

using Duration = std::chrono::nanoseconds;

struct Time {
  uint64_t uptimeNanoseconds = 0;

  static Time now();

  // Saturates instead of wrapping.
  Time operator+(Duration duration) const;
  Duration operator-(Time earlier) const {
    return Duration(int64_t(uptimeNanoseconds - earlier.uptimeNanoseconds));
  }

  auto operator<=>(const Time&) const = default;
};

}  // namespace dispatch
