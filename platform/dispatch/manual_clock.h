// A clock that tests drive. While one lives, Time::now() reads it and timers
// made in that time wait for it instead of real time. advance() moves time
// forward tick by tick: for each timer deadline on the way it sets the time
// to that deadline, delivers the tick and waits until the tick's queue has
// run it, so every handler sees the time it was due at. Call advance() from a
// thread that is not one of those queues. One at a time.
#pragma once

#include <memory>

#include "dispatch/time.h"

namespace dispatch {

class ManualTimerHost;

class ManualClock {
 public:
  explicit ManualClock(Time start = Time{1'000'000'000'000});
  ~ManualClock();
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  Time now() const;
  void advance(Duration duration);

 private:
  std::shared_ptr<ManualTimerHost> host_;
};

}  // namespace dispatch
