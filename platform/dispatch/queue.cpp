#include "dispatch/queue.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace dispatch {

class QueueCore {
 public:
  QueueCore(std::string label, Qos qos) : label_(std::move(label)), qos_(qos) {}
  virtual ~QueueCore() = default;
  virtual void submit(std::function<void()> block) = 0;
  virtual bool isCurrent() const = 0;
  virtual bool isSerial() const = 0;
  virtual void drain() = 0;
  virtual bool runPendingBlock() { return false; }

  const std::string& label() const { return label_; }
  Qos qos() const { return qos_; }

 private:
  const std::string label_;
  const Qos qos_;
};

namespace {

// Set while a CallerRuns lives on this thread.
thread_local bool callerRuns = false;

// Blocks waiting to run, and the threads running them. Shared by a queue and
// its worker threads, so a worker can outlive the last handle of its queue.
//
// One block needs one worker: a push wakes one, and only waitIdle() waits for
// blocks to finish, so a finished block wakes no idle worker (with many
// workers, waking them all for every request costs more than the request).
struct Work {
  std::mutex mutex;
  std::condition_variable available;  // a block to run, or stopping
  std::condition_variable finished;   // a block finished running
  std::deque<std::function<void()>> blocks;
  std::vector<std::thread::id> running;
  bool stopping = false;

  // Runs blocks until stopping with nothing left to run.
  void serve() {
    std::unique_lock lock(mutex);
    for (;;) {
      available.wait(lock, [&] { return stopping || !blocks.empty(); });
      if (blocks.empty()) return;
      runFront(lock);
    }
  }

  // Runs the first waiting block on this thread; false when none waits.
  bool runOne() {
    std::unique_lock lock(mutex);
    if (blocks.empty()) return false;
    runFront(lock);
    return true;
  }

  // With the lock held and a block waiting; returns with the lock held.
  void runFront(std::unique_lock<std::mutex>& lock) {
    auto block = std::move(blocks.front());
    blocks.pop_front();
    running.push_back(std::this_thread::get_id());
    lock.unlock();
    block();
    block = nullptr;  // captures go before the block counts as finished
    lock.lock();
    running.erase(std::find(running.begin(), running.end(), std::this_thread::get_id()));
    finished.notify_all();
  }

  void push(std::function<void()> block, bool wake = true) {
    {
      std::lock_guard lock(mutex);
      blocks.push_back(std::move(block));
    }
    if (wake) available.notify_one();
  }

  bool runsOn(std::thread::id id) {
    std::lock_guard lock(mutex);
    return std::find(running.begin(), running.end(), id) != running.end();
  }

  void waitIdle() {
    std::unique_lock lock(mutex);
    finished.wait(lock, [&] { return blocks.empty() && running.empty(); });
  }
};

class SerialQueue final : public QueueCore {
 public:
  SerialQueue(std::string label, Qos qos)
      : QueueCore(std::move(label), qos), work_(std::make_shared<Work>()),
        worker_([work = work_] { work->serve(); }) {}

  ~SerialQueue() override {
    {
      std::lock_guard lock(work_->mutex);
      work_->stopping = true;
    }
    work_->available.notify_all();
    // The last handle can go inside one of the queue's own blocks; the worker
    // then finishes on its own (it shares the work).
    if (worker_.get_id() == std::this_thread::get_id()) {
      worker_.detach();
    } else {
      worker_.join();
    }
  }

  void submit(std::function<void()> block) override { work_->push(std::move(block)); }
  bool isCurrent() const override { return worker_.get_id() == std::this_thread::get_id(); }
  bool isSerial() const override { return true; }
  void drain() override;

 private:
  std::shared_ptr<Work> work_;
  std::thread worker_;
};

class ConcurrentQueue final : public QueueCore {
 public:
  ConcurrentQueue(std::string label, Qos qos) : QueueCore(std::move(label), qos) {
    unsigned count = std::max(4u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i) std::thread([work = work_] { work->serve(); }).detach();
  }

  void submit(std::function<void()> block) override { work_->push(std::move(block), !callerRuns); }
  bool isCurrent() const override { return work_->runsOn(std::this_thread::get_id()); }
  bool isSerial() const override { return false; }
  void drain() override { work_->waitIdle(); }
  bool runPendingBlock() override { return work_->runOne(); }

 private:
  std::shared_ptr<Work> work_ = std::make_shared<Work>();
};

// Runs the block on the queue and waits for it.
void runAndWait(QueueCore& core, const std::function<void()>& block) {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  core.submit([&] {
    block();
    std::lock_guard lock(mutex);
    done = true;
    finished.notify_all();
  });
  std::unique_lock lock(mutex);
  finished.wait(lock, [&] { return done; });
}

void SerialQueue::drain() {
  runAndWait(*this, [] {});
}

[[noreturn]] void deadlock(const std::string& label) {
  std::fprintf(stderr, "dispatch: sync on serial queue %s from one of its own blocks\n",
               label.c_str());
  std::abort();
}

const char* globalLabel(Qos qos) {
  switch (qos) {
    case Qos::background: return "global.background";
    case Qos::utility: return "global.utility";
    case Qos::userInitiated: return "global.user-initiated";
    case Qos::userInteractive: return "global.user-interactive";
    case Qos::unspecified:
    case Qos::defaultQos: break;
  }
  return "global.default";
}

}  // namespace

Queue::Queue(std::string label, Qos qos)
    : core_(std::make_shared<SerialQueue>(std::move(label), qos)) {}

Queue Queue::global(Qos qos) {
  if (qos == Qos::unspecified) qos = Qos::defaultQos;
  static std::mutex mutex;
  // Never destroyed: their threads serve the whole process.
  static auto* queues = new std::vector<std::shared_ptr<QueueCore>>(6);
  std::lock_guard lock(mutex);
  auto& queue = (*queues)[size_t(qos)];
  if (!queue) queue = std::make_shared<ConcurrentQueue>(globalLabel(qos), qos);
  return Queue(queue);
}

void Queue::async(std::function<void()> block) const { core_->submit(std::move(block)); }

void Queue::sync(const std::function<void()>& block) const {
  if (core_->isSerial() && core_->isCurrent()) deadlock(core_->label());
  runAndWait(*core_, block);
}

void Queue::drain() const {
  if (core_->isSerial() && core_->isCurrent()) deadlock(core_->label());
  core_->drain();
}

const std::string& Queue::label() const { return core_->label(); }
Qos Queue::qos() const { return core_->qos(); }
bool Queue::isCurrent() const { return core_->isCurrent(); }
bool Queue::runPendingBlock() const { return core_->runPendingBlock(); }

Queue::CallerRuns::CallerRuns() : saved_(callerRuns) { callerRuns = true; }
Queue::CallerRuns::~CallerRuns() { callerRuns = saved_; }

}  // namespace dispatch
