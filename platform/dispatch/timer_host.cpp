/*
 * Holds armed timers and fires them when their deadlines come, either from a background thread on
 * the steady clock or from a call that moves a manual clock forward. A timer source adds itself to
 * its host; the host fires the earliest one due and drops it once it is no longer armed. A host
 * takes a timer's mutex while holding its own, so a timer must not call its host with its own lock
 * held.
 */
#include "dispatch/timer_host.h"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "dispatch/manual_clock.h"
#include "dispatch/timer_source.h"

namespace dispatch {

namespace {

// The armed timers of one host.
class TimerSet {
 public:
  void add(std::shared_ptr<TimerSource> timer) {
    if (std::find(timers_.begin(), timers_.end(), timer) == timers_.end()) {
      timers_.push_back(std::move(timer));
    }
  }
  void remove(const TimerSource* timer) {
    std::erase_if(timers_, [&](const auto& t) { return t.get() == timer; });
  }
  // The armed timer with the earliest deadline, or null.
  std::shared_ptr<TimerSource> earliest() const {
    std::shared_ptr<TimerSource> best;
    Time bestTime{std::numeric_limits<uint64_t>::max()};
    for (const auto& timer : timers_) {
      Time next = timer->nextFire();
      if (!best || next < bestTime) {
        best = timer;
        bestTime = next;
      }
    }
    return best;
  }

 private:
  std::vector<std::shared_ptr<TimerSource>> timers_;
};

// The real clock: one thread for the process, started with the first timer.
class RealTimerHost final : public TimerHost {
 public:
  Time now() const override {
    auto since = std::chrono::steady_clock::now().time_since_epoch();
    return Time{uint64_t(std::chrono::duration_cast<Duration>(since).count())};
  }

  void add(std::shared_ptr<TimerSource> timer) override {
    {
      std::lock_guard lock(mutex_);
      timers_.add(std::move(timer));
      if (!started_) {
        started_ = true;
        std::thread([this] { run(); }).detach();
      }
    }
    changed_.notify_all();
  }

  void remove(const TimerSource* timer) override {
    {
      std::lock_guard lock(mutex_);
      timers_.remove(timer);
    }
    changed_.notify_all();
  }

 private:
  void run() {
    // The lock is held from reading the deadlines until the wait begins, so an add or remove
    // cannot slip in between and have its notification lost.
    std::unique_lock lock(mutex_);
    for (;;) {
      auto timer = timers_.earliest();
      if (!timer) {
        changed_.wait(lock);
        continue;
      }
      Time due = timer->nextFire();
      if (due > now()) {
        changed_.wait_until(lock, std::chrono::steady_clock::time_point(
                                      Duration(int64_t(due.uptimeNanoseconds))));
        continue;
      }
      lock.unlock();
      timer->fire(now());
      lock.lock();
      if (!timer->armed()) timers_.remove(timer.get());  // unless armed again meanwhile
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  TimerSet timers_;
  bool started_ = false;
};

std::mutex installedMutex;
std::shared_ptr<ManualTimerHost> installedManual;

}  // namespace

class ManualTimerHost final : public TimerHost {
 public:
  explicit ManualTimerHost(Time start) : current_(start) {}

  Time now() const override {
    std::lock_guard lock(mutex_);
    return current_;
  }
  void add(std::shared_ptr<TimerSource> timer) override {
    std::lock_guard lock(mutex_);
    timers_.add(std::move(timer));
  }
  void remove(const TimerSource* timer) override {
    std::lock_guard lock(mutex_);
    timers_.remove(timer);
  }

  // Steps from deadline to deadline instead of jumping to the end. From 100, advancing by 100 with
  // a timer due at 130 and repeating every 50 fires it at 130 and 180; the next deadline, 230,
  // lies past the target, so the clock then settles at 200.
  void advance(Duration duration) {
    std::unique_lock lock(mutex_);
    const Time target = current_ + duration;
    for (;;) {
      auto timer = timers_.earliest();
      if (!timer || timer->nextFire() > target) break;
      current_ = std::max(current_, timer->nextFire());
      Time at = current_;
      // Fire and drain run unlocked because what they run may call now, add or remove on this
      // host, and mutex_ is not recursive. The local pointer keeps the timer alive if it is
      // removed meanwhile.
      lock.unlock();
      timer->fire(at);
      timer->queue().drain();
      lock.lock();
      if (!timer->armed()) timers_.remove(timer.get());
    }
    current_ = std::max(current_, target);
  }

 private:
  mutable std::mutex mutex_;
  Time current_;
  TimerSet timers_;
};

std::shared_ptr<TimerHost> currentTimerHost() {
  // Allocated once and never freed, since the detached thread uses the host until the process
  // ends.
  static auto* real = new std::shared_ptr<TimerHost>(std::make_shared<RealTimerHost>());
  std::lock_guard lock(installedMutex);
  if (installedManual) return installedManual;
  return *real;
}

Time Time::now() { return currentTimerHost()->now(); }

Time Time::operator+(Duration duration) const {
  int64_t n = duration.count();
  if (n >= 0) {
    uint64_t room = std::numeric_limits<uint64_t>::max() - uptimeNanoseconds;
    return Time{uint64_t(n) > room ? std::numeric_limits<uint64_t>::max() : uptimeNanoseconds + uint64_t(n)};
  }
  // Negating INT64_MIN directly would overflow; adding one first gives 2^63 - 1, and the one is
  // added back as unsigned.
  uint64_t back = uint64_t(-(n + 1)) + 1;
  return Time{back > uptimeNanoseconds ? 0 : uptimeNanoseconds - back};
}

ManualClock::ManualClock(Time start) : host_(std::make_shared<ManualTimerHost>(start)) {
  std::lock_guard lock(installedMutex);
  installedManual = host_;
}

ManualClock::~ManualClock() {
  std::lock_guard lock(installedMutex);
  // A later ManualClock may have replaced this one, and then it stays installed.
  if (installedManual == host_) installedManual.reset();
}

Time ManualClock::now() const { return host_->now(); }

void ManualClock::advance(Duration duration) { host_->advance(duration); }

}  // namespace dispatch
