// The application's main thread: one event loop that runs posted tasks and
// timers in order, on one thread. Everything of the application's model runs
// here; other threads hand results to it with post().
//
// Timers follow the loop's clock. A system loop follows the machine's steady
// clock and run() blocks until quit(); a driven loop's clock stands still
// until advance() moves it, so tests decide exactly when timers fire. The
// wall clock (dates) is foundation::Date::now(); a driven loop can move a
// test's ScopedNow along with its own clock.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "foundation/date.h"

namespace mainloop {

class MainLoop {
 public:
  using Task = std::function<void()>;
  using TimerId = uint64_t;

  // Follows the system's steady clock.
  MainLoop();
  // Driven: its clock moves only with advance(), which moves `wall` (when
  // given) by the same amount at each step.
  static std::unique_ptr<MainLoop> driven(foundation::ScopedNow* wall = nullptr);

  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // Queues a task to run on the loop after those already queued. Safe from
  // any thread.
  void post(Task task);

  // A timer that first fires `interval` seconds from now and, when it
  // repeats, every `interval` seconds after that on a fixed schedule (missed
  // firings are skipped, not caught up). Call from the loop's thread.
  TimerId addTimer(double interval, bool repeats, Task task);
  void cancelTimer(TimerId id);
  size_t timerCount() const;

  // Runs queued tasks, and those they queue, until none is left; timers do
  // not fire. Returns how many ran.
  size_t runPending();

  // System loop: runs tasks and timers until quit(). Not for a driven loop.
  void run();
  // Makes run() return after the task in progress. Safe from any thread.
  void quit();

  // Driven loop: moves the clock forward by `seconds`, firing each timer that
  // comes due at its own moment, in order, and running the tasks queued
  // before and after each firing.
  void advance(double seconds);

  // Runs queued tasks, waiting (real time, at most `timeoutSeconds`) for
  // other threads to post, until `done` holds. Timers of a driven loop do not
  // fire. Returns whether `done` held.
  bool runUntil(const std::function<bool()>& done, double timeoutSeconds);

 private:
  struct Timer {
    double interval;
    bool repeats;
    std::shared_ptr<Task> task;  // shared, so a timer may cancel itself
  };
  // Timers by (due moment on the loop's monotonic clock, sequence number):
  // equal due moments fire in the order they were scheduled.
  using Schedule = std::map<std::pair<double, uint64_t>, TimerId>;

  explicit MainLoop(foundation::ScopedNow* wall);
  double monotonic() const;
  void moveDrivenClock(double to);
  bool runOne();
  // Fires the earliest timer due at or before `moment`; false when none is.
  bool fireDue(double moment);

  bool driven_ = false;
  foundation::ScopedNow* wall_ = nullptr;
  double drivenElapsed_ = 0;  // the driven clock's seconds

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;
  bool quit_ = false;

  std::map<TimerId, Timer> timers_;
  Schedule schedule_;
  uint64_t nextTimer_ = 1;
  uint64_t nextSequence_ = 0;
};

}  // namespace mainloop
