// Dispatch queues. A Queue is a handle: copies name the same queue.
//
// A serial queue runs its blocks one at a time, in submission order, on a
// thread of its own that lives as long as the queue; blocks submitted before
// the last handle goes still run. The global queues are concurrent,
// process-wide and never go away: one per quality of service.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace dispatch {

enum class Qos { unspecified, background, utility, defaultQos, userInitiated, userInteractive };

class QueueCore;

class Queue {
 public:
  // A new serial queue.
  explicit Queue(std::string label, Qos qos = Qos::unspecified);
  // The concurrent queue of that quality of service.
  static Queue global(Qos qos);

  void async(std::function<void()> block) const;
  // Runs the block on the queue after the blocks submitted before it (for a
  // serial queue) and returns when it has finished. Calling it from a block
  // of the same serial queue would wait forever: the program stops instead.
  void sync(const std::function<void()>& block) const;
  // Returns once every block submitted before the call has finished (for a
  // concurrent queue: once it has no block left queued or running).
  void drain() const;

  const std::string& label() const;
  Qos qos() const;
  // True on a thread that is running a block of this queue.
  bool isCurrent() const;

  // Concurrent queues: runs the oldest block waiting on the queue on the
  // calling thread, as one of its workers would, and returns true; false
  // when none waits (and always for a serial queue, whose order only its own
  // thread keeps). For a thread that would otherwise sleep until the queue's
  // work is done: it saves two thread switches per block.
  bool runPendingBlock() const;

  // While one lives, blocks this thread submits to a concurrent queue wake
  // none of its workers: the thread runs them itself (runPendingBlock)
  // before it waits for anything they do.
  class CallerRuns {
   public:
    CallerRuns();
    ~CallerRuns();
    CallerRuns(const CallerRuns&) = delete;
    CallerRuns& operator=(const CallerRuns&) = delete;

   private:
    bool saved_;
  };

  friend bool operator==(const Queue& a, const Queue& b) { return a.core_ == b.core_; }

 private:
  explicit Queue(std::shared_ptr<QueueCore> core) : core_(std::move(core)) {}
  std::shared_ptr<QueueCore> core_;
};

}  // namespace dispatch
