// A timer source: fires its handler on its queue at a deadline and, when
// repeating, every interval after it. Like every dispatch source it starts
// suspended: schedule, set the handler, then resume.
//
// A tick that falls due while the previous one has not run yet is merged
// into it; ticks missed entirely are skipped. The leeway is recorded, not
// used: ticks are delivered at their deadline.
//
// cancel() guarantees that no handler runs once it has returned: a tick that
// is running on another thread is waited for, one that is queued is dropped.
// Called from the handler itself, it returns at once and the current tick
// finishes.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "dispatch/queue.h"
#include "dispatch/time.h"

namespace dispatch {

class TimerHost;

class TimerSource : public std::enable_shared_from_this<TimerSource> {
 public:
  static std::shared_ptr<TimerSource> make(Queue queue);

  // Repeating zero fires once.
  void schedule(Time deadline, Duration repeating = Duration::zero(),
                Duration leeway = Duration::zero());
  void setEventHandler(std::function<void()> handler);
  void resume();
  void cancel();
  bool isCancelled() const;

  // The schedule as last set.
  Time deadline() const;
  Duration interval() const;
  Duration leeway() const;
  const Queue& queue() const { return queue_; }

  // For the clock that drives the timer: delivers the tick due at `now`
  // (merged when the last is still queued) and moves the deadline on. False
  // when the timer has nothing left to fire.
  bool fire(Time now);
  // The next deadline of an active timer.
  Time nextFire() const;
  // Resumed, scheduled and not cancelled: the host keeps it.
  bool armed() const;

  TimerSource(Queue queue, std::shared_ptr<TimerHost> host);

 private:
  void deliver();

  const Queue queue_;
  const std::shared_ptr<TimerHost> host_;
  mutable std::mutex mutex_;
  std::condition_variable finished_;
  std::function<void()> handler_;
  Time deadline_;
  Time next_;
  Duration interval_{0};
  Duration leeway_{0};
  bool scheduled_ = false;
  bool resumed_ = false;
  bool cancelled_ = false;
  bool queued_ = false;
  std::thread::id running_;
};

}  // namespace dispatch
