// An instant: seconds since 1970-01-01 00:00:00 UTC with sub-second precision.
// Tests fix the current time with a ScopedNow.
#pragma once

#include <compare>

namespace foundation {

class Date {
 public:
  constexpr Date() = default;
  constexpr explicit Date(double secondsSince1970) : seconds_(secondsSince1970) {}

  // The system's real time, or the time a live ScopedNow holds.
  static Date now();

  constexpr double timeIntervalSince1970() const { return seconds_; }
  constexpr Date addingTimeInterval(double seconds) const { return Date(seconds_ + seconds); }

  // Dates compare exactly.
  constexpr auto operator<=>(const Date&) const = default;

 private:
  double seconds_ = 0;
};

// While one lives, Date::now() returns its value instead of the real time.
// Not nestable; one per test.
class ScopedNow {
 public:
  explicit ScopedNow(Date now);
  ~ScopedNow();
  ScopedNow(const ScopedNow&) = delete;
  ScopedNow& operator=(const ScopedNow&) = delete;

  void set(Date now);
  void advance(double seconds);
};

}  // namespace foundation
