// Where timers wait: the real monotonic clock (one thread for the process) or
// a ManualClock. A timer keeps the host it was made under.
#pragma once

#include <memory>

#include "dispatch/time.h"

namespace dispatch {

class TimerSource;

class TimerHost {
 public:
  virtual ~TimerHost() = default;
  virtual Time now() const = 0;
  // Arms the timer, or re-reads its deadline when it is armed already.
  virtual void add(std::shared_ptr<TimerSource> timer) = 0;
  virtual void remove(const TimerSource* timer) = 0;
};

// The live ManualClock's host, else the real clock's.
std::shared_ptr<TimerHost> currentTimerHost();

}  // namespace dispatch
