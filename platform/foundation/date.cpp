/*
 * Reads the system clock unless a fixed time is held in fixedNow, which ScopedNow fills on
 * construction and empties on destruction; a mutex guards it across threads.
 */
#include "foundation/date.h"

#include <chrono>
#include <mutex>
#include <optional>

namespace foundation {

namespace {

std::mutex fixedMutex;
std::optional<Date> fixedNow;

}  // namespace

Date Date::now() {
  {
    std::lock_guard lock(fixedMutex);
    if (fixedNow) return *fixedNow;
  }
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return Date(std::chrono::duration<double>(since).count());
}

ScopedNow::ScopedNow(Date now) { set(now); }

ScopedNow::~ScopedNow() {
  std::lock_guard lock(fixedMutex);
  fixedNow.reset();
}

void ScopedNow::set(Date now) {
  std::lock_guard lock(fixedMutex);
  fixedNow = now;
}

void ScopedNow::advance(double seconds) {
  std::lock_guard lock(fixedMutex);
  // Dereferencing relies on the constructor having filled fixedNow and on no other ScopedNow
  // having emptied it.
  fixedNow = fixedNow->addingTimeInterval(seconds);
}

}  // namespace foundation
