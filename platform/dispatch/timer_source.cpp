/*
 * Tracks one timer's schedule and turns due deadlines into handler runs on a queue. The setters
 * record state under the mutex and hand the timer to its host once it is both scheduled and
 * resumed; the host calls fire, which queues deliver, which runs the handler. The flags, not the
 * host's set, decide whether a tick still counts, so a late fire or deliver after cancel does
 * nothing.
 */
#include "dispatch/timer_source.h"

#include "dispatch/timer_host.h"

namespace dispatch {

TimerSource::TimerSource(Queue queue, std::shared_ptr<TimerHost> host)
    : queue_(std::move(queue)), host_(std::move(host)) {}

std::shared_ptr<TimerSource> TimerSource::make(Queue queue) {
  return std::make_shared<TimerSource>(std::move(queue), currentTimerHost());
}

void TimerSource::schedule(Time deadline, Duration repeating, Duration leeway) {
  bool arm;
  {
    std::lock_guard lock(mutex_);
    deadline_ = next_ = deadline;
    interval_ = repeating < Duration::zero() ? Duration::zero() : repeating;
    leeway_ = leeway;
    scheduled_ = true;
    arm = resumed_ && !cancelled_;
  }
  // Called after the mutex is released: hosts hold their own lock while calling nextFire, so the
  // opposite order could deadlock.
  if (arm) host_->add(shared_from_this());
}

void TimerSource::setEventHandler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  if (!cancelled_) handler_ = std::move(handler);
}

void TimerSource::resume() {
  {
    std::lock_guard lock(mutex_);
    if (resumed_ || cancelled_) return;
    resumed_ = true;
    if (!scheduled_) return;
  }
  host_->add(shared_from_this());
}

void TimerSource::cancel() {
  std::function<void()> released;
  {
    std::unique_lock lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    // When the handler cancels its own timer, waiting for it to finish would never end, hence the
    // thread comparison.
    if (running_ != std::thread::id() && running_ != std::this_thread::get_id()) {
      finished_.wait(lock, [&] { return running_ == std::thread::id(); });
    }
    released = std::move(handler_);  // its captures go outside the lock
    handler_ = nullptr;
  }
  host_->remove(this);
}

bool TimerSource::isCancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

Time TimerSource::deadline() const {
  std::lock_guard lock(mutex_);
  return deadline_;
}

Duration TimerSource::interval() const {
  std::lock_guard lock(mutex_);
  return interval_;
}

Duration TimerSource::leeway() const {
  std::lock_guard lock(mutex_);
  return leeway_;
}

Time TimerSource::nextFire() const {
  std::lock_guard lock(mutex_);
  return next_;
}

bool TimerSource::armed() const {
  std::lock_guard lock(mutex_);
  return resumed_ && scheduled_ && !cancelled_;
}

bool TimerSource::fire(Time now) {
  std::lock_guard lock(mutex_);
  if (cancelled_ || !resumed_ || !scheduled_) return false;
  if (next_ > now) return true;
  if (!queued_) {
    queued_ = true;
    queue_.async([self = shared_from_this()] { self->deliver(); });
  }
  if (interval_ == Duration::zero()) {
    scheduled_ = false;
    return false;
  }
  // The first deadline after now on the interval's grid: missed ticks are
  // skipped, not replayed.
  uint64_t step = uint64_t(interval_.count());
  uint64_t behind = now.uptimeNanoseconds - next_.uptimeNanoseconds;
  // With next_ at 100, an interval of 30 and now at 175, behind is 75, so (75 / 30 + 1) * 30 = 90
  // moves next_ to 190.
  next_ = next_ + Duration(int64_t((behind / step + 1) * step));
  return true;
}

void TimerSource::deliver() {
  std::function<void()> handler;
  {
    std::lock_guard lock(mutex_);
    // Cleared before the handler runs, so a tick due during a long run is queued rather than
    // merged away.
    queued_ = false;
    if (cancelled_ || !handler_) return;
    // The copy runs without the lock, so the handler may reschedule, replace or cancel its own
    // timer.
    handler = handler_;
    running_ = std::this_thread::get_id();
  }
  handler();
  {
    std::lock_guard lock(mutex_);
    running_ = std::thread::id();
  }
  finished_.notify_all();
}

}  // namespace dispatch
