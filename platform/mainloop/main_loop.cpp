/*
 * Runs posted tasks and timer callbacks one at a time on the thread that drives the loop. post()
 * fills a queue that runPending() drains, and addTimer() enters a due moment in a schedule that
 * fireDue() takes from. run() and advance() alternate the two, so tasks that a timer posts run
 * before the next firing. The mutex is released before a callback runs, because callbacks may call
 * back into the loop and the mutex is not recursive.
 */
#include "mainloop/main_loop.h"

#include <chrono>
#include <stdexcept>

namespace mainloop {

namespace {

double seconds(std::chrono::duration<double> d) { return d.count(); }

}  // namespace

MainLoop::MainLoop() = default;

MainLoop::MainLoop(foundation::ScopedNow* wall) : driven_(true), wall_(wall) {}

std::unique_ptr<MainLoop> MainLoop::driven(foundation::ScopedNow* wall) {
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<MainLoop>(new MainLoop(wall));
}

void MainLoop::moveDrivenClock(double to) {
  // Needs the old drivenElapsed_, so it comes before the assignment: going from 1.9 to 2.0 moves
  // the wall clock by 0.1.
  if (wall_ && to > drivenElapsed_) wall_->advance(to - drivenElapsed_);
  drivenElapsed_ = to;
}

double MainLoop::monotonic() const {
  if (driven_) return drivenElapsed_;
  return seconds(std::chrono::steady_clock::now().time_since_epoch());
}

void MainLoop::post(Task task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_all();
}

MainLoop::TimerId MainLoop::addTimer(double interval, bool repeats, Task task) {
  std::lock_guard lock(mutex_);
  TimerId id = nextTimer_++;
  timers_[id] = Timer{interval, repeats, std::make_shared<Task>(std::move(task))};
  // The sequence number keeps the keys distinct; without it, a timer due at the same moment as
  // another would replace it in the map.
  schedule_[{monotonic() + interval, nextSequence_++}] = id;
  return id;
}

void MainLoop::cancelTimer(TimerId id) {
  std::lock_guard lock(mutex_);
  timers_.erase(id);  // its schedule entry is dropped when it comes due
}

size_t MainLoop::timerCount() const {
  std::lock_guard lock(mutex_);
  return timers_.size();
}

bool MainLoop::runOne() {
  Task task;
  {
    std::lock_guard lock(mutex_);
    if (tasks_.empty()) return false;
    task = std::move(tasks_.front());
    tasks_.pop_front();
  }
  task();
  return true;
}

size_t MainLoop::runPending() {
  size_t count = 0;
  while (runOne()) ++count;
  return count;
}

bool MainLoop::fireDue(double moment) {
  std::shared_ptr<Task> task;
  {
    std::lock_guard lock(mutex_);
    while (true) {
      if (schedule_.empty() || schedule_.begin()->first.first > moment) return false;
      auto [due, id] = *schedule_.begin();
      schedule_.erase(schedule_.begin());
      auto timer = timers_.find(id);
      if (timer == timers_.end()) continue;  // cancelled
      task = timer->second.task;
      if (timer->second.repeats) {
        // With due 2, interval 2 and moment 7, next goes 4, 6, 8 and the timer is put back at 8. A
        // repeating interval must be above zero, or the loop below would not end.
        double next = due.first + timer->second.interval;
        // A fixed schedule: firings already missed are skipped.
        while (next <= moment) next += timer->second.interval;
        schedule_[{next, nextSequence_++}] = id;
      } else {
        timers_.erase(timer);
      }
      break;
    }
  }
  (*task)();
  return true;
}

void MainLoop::run() {
  if (driven_) throw std::logic_error("run() on a driven loop");
  while (true) {
    runPending();
    fireDue(monotonic());
    std::unique_lock lock(mutex_);
    if (quit_) {
      // Cleared so that run() can be called again. A quit() made before run() is kept and ends it
      // after the first pass.
      quit_ = false;
      return;
    }
    if (!tasks_.empty()) continue;
    auto ready = [&] { return quit_ || !tasks_.empty(); };
    if (schedule_.empty()) {
      wake_.wait(lock, ready);
    } else {
      double wait = schedule_.begin()->first.first - monotonic();
      // A timer that is already overdue gives a wait of zero or less, and the loop goes round to
      // fire it without sleeping.
      if (wait > 0) wake_.wait_for(lock, std::chrono::duration<double>(wait), ready);
    }
  }
}

void MainLoop::quit() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
}

void MainLoop::advance(double seconds) {
  if (!driven_) throw std::logic_error("advance() on a system loop");
  double target = drivenElapsed_ + seconds;
  runPending();
  while (true) {
    double due;
    {
      std::lock_guard lock(mutex_);
      if (schedule_.empty() || schedule_.begin()->first.first > target) break;
      due = schedule_.begin()->first.first;
    }
    // The clock moves before the firing so that the callback sees its own due moment; the
    // condition keeps an overdue timer from turning the clock back.
    if (due > drivenElapsed_) moveDrivenClock(due);
    fireDue(drivenElapsed_);
    runPending();
  }
  moveDrivenClock(target);
  runPending();
}

bool MainLoop::runUntil(const std::function<bool()>& done, double timeoutSeconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  while (true) {
    runPending();
    if (done()) return true;
    std::unique_lock lock(mutex_);
    if (!tasks_.empty()) continue;
    // False means the deadline passed with the queue still empty. The lock is then given up first,
    // since runPending() takes it again.
    if (!wake_.wait_until(lock, deadline, [&] { return !tasks_.empty(); })) {
      lock.unlock();
      runPending();
      return done();
    }
  }
}

}  // namespace mainloop
