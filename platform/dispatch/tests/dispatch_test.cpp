/*
 * Tests serial and global queues, timers and time arithmetic. Gates stop a block or handler at a
 * known point so that another thread can act meanwhile; a sync, drain, join or advance then makes
 * the results ready to read. Timer tests use a manual clock and exact steps, except for one that
 * runs in real time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "dispatch/manual_clock.h"
#include "dispatch/queue.h"
#include "dispatch/timer_source.h"

using namespace dispatch;
using namespace std::chrono_literals;

namespace {

// A one-way gate between threads.
class Gate {
 public:
  // Notifies with the lock held, so a waiter can't return and destroy the gate before the notify
  // is done.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Returns at once if the gate is already open, so it doesn't matter which thread comes first.
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

TEST(SerialQueue, RunsBlocksInOrderOnItsOwnThread) {
  Queue queue("test.serial");
  std::vector<int> order;
  std::thread::id ran;
  for (int i = 0; i < 100; ++i) queue.async([&, i] { order.push_back(i); ran = std::this_thread::get_id(); });
  bool last = false;
  // Queued behind the 100 blocks, so its return means they have all run, and the plain vector can
  // be read without a lock.
  queue.sync([&] { last = queue.isCurrent(); });
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  EXPECT_TRUE(last);
  EXPECT_NE(ran, std::this_thread::get_id());
  EXPECT_FALSE(queue.isCurrent());
  EXPECT_EQ(queue.label(), "test.serial");
}

TEST(SerialQueue, BlocksSubmittedBeforeTheLastHandleGoesStillRun) {
  std::atomic<int> ran{0};
  {
    Queue queue("test.going");
    // The sleep keeps blocks waiting when the handle goes; the destructor must let them run before
    // it joins the worker.
    for (int i = 0; i < 10; ++i) queue.async([&] { std::this_thread::sleep_for(1ms); ++ran; });
  }
  EXPECT_EQ(ran, 10);

  // The last handle may go inside one of the queue's own blocks.
  Gate done;
  {
    auto queue = std::make_shared<Queue>("test.self");
    // If this copy is the last handle, the reset destroys the queue on its own worker, which can't
    // join itself.
    queue->async([&done, held = queue]() mutable {
      held.reset();
      done.open();
    });
  }
  // Needed because a detached worker is joined by nobody, and the block uses this gate.
  done.wait();
}

TEST(SerialQueueDeathTest, SyncFromItsOwnBlockStops) {
  // Starts the death test in a fresh run of the program, since forking a process with several
  // threads can hang the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Queue queue("test.deadlock");
        queue.sync([&] { queue.sync([] {}); });
      },
      "sync on serial queue test.deadlock");
}

TEST(GlobalQueue, RunsBlocksTogetherAndDrains) {
  Queue global = Queue::global(Qos::userInitiated);
  EXPECT_EQ(global, Queue::global(Qos::userInitiated));
  EXPECT_EQ(global.qos(), Qos::userInitiated);
  // Each block waits for the other: only concurrent queues finish this.
  Gate first, second;
  std::atomic<int> finished{0};
  global.async([&] { first.open(); second.wait(); ++finished; });
  global.async([&] { second.open(); first.wait(); ++finished; });
  global.drain();
  EXPECT_EQ(finished, 2);
  bool inside = false;
  global.sync([&] { inside = global.isCurrent(); });
  EXPECT_TRUE(inside);
}

TEST(GlobalQueue, ACallerRunsWhatItQueuesAndOtherWaitingBlocks) {
  Queue global = Queue::global(Qos::utility);
  // The global queue is shared by the whole process, so blocks left from elsewhere are finished
  // first.
  global.drain();
  std::thread::id ran;
  bool inside = false;
  {
    Queue::CallerRuns self;  // no worker is woken for these
    global.async([&] { ran = std::this_thread::get_id(); inside = global.isCurrent(); });
  }
  // The scope has ended, but that only affects waking at submission; the block still waits to be
  // run here.
  while (global.runPendingBlock()) {
  }
  global.drain();
  EXPECT_EQ(ran, std::this_thread::get_id());
  EXPECT_TRUE(inside);
  EXPECT_FALSE(global.isCurrent());
  EXPECT_FALSE(global.runPendingBlock()) << "nothing waits";

  // Workers still take blocks queued outside the scope, and drain waits for
  // a block a caller runs.
  Gate started, release;
  std::atomic<bool> done{false};
  std::thread caller([&] {
    {
      Queue::CallerRuns self;
      global.async([&] { started.open(); release.wait(); done = true; });
    }
    EXPECT_TRUE(global.runPendingBlock());
  });
  started.wait();
  std::atomic<bool> drained{false};
  std::thread drainer([&] { global.drain(); drained = true; });
  // Gives the drainer time to get into drain(), which must stay there because the caller's block
  // counts as running.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(drained);
  release.open();
  caller.join();
  drainer.join();
  EXPECT_TRUE(done);
  EXPECT_TRUE(drained);

  // A serial queue's order belongs to its own thread.
  Queue serial("test.serial.caller");
  // Keeps a block waiting in the serial queue, so the false below can't come from an empty queue.
  Gate hold;
  serial.async([&] { hold.wait(); });
  serial.async([] {});
  EXPECT_FALSE(serial.runPendingBlock());
  hold.open();
  serial.drain();
}

// A timer on its own queue under a manual clock, recording the time of
// each tick.
struct ManualTimer {
  // Comes first, because the timer and start below must be made while the manual clock lives.
  ManualClock clock;
  Queue queue{"test.timer"};
  std::shared_ptr<TimerSource> timer = TimerSource::make(queue);
  std::vector<Time> ticks;
  Time start = clock.now();

  ManualTimer() {
    // Ticks are due 1 s, 2 s, 3 s and so on after start, but only once a test resumes the timer.
    timer->schedule(start + 1s, 1s, 200ms);
    timer->setEventHandler([this] { ticks.push_back(Time::now()); });
  }
  // Cancelling waits for a running tick, so the handler can't use this object after it is gone.
  ~ManualTimer() { timer->cancel(); }
};

TEST(TimerSource, FiresAtEachDeadlineOfADrivenClock) {
  ManualTimer t;
  EXPECT_EQ(t.timer->deadline(), t.start + 1s);
  EXPECT_EQ(t.timer->interval(), 1s);
  EXPECT_EQ(t.timer->leeway(), 200ms);
  EXPECT_EQ(Time::now(), t.start);

  t.clock.advance(5s);  // still suspended
  EXPECT_TRUE(t.ticks.empty());

  Time resumed = t.clock.now();
  // The first schedule's early deadlines have passed during the 5 s, so the timer is set anew from
  // the present time.
  t.timer->schedule(resumed + 1s, 1s, 200ms);
  t.timer->resume();
  t.clock.advance(999ms);
  EXPECT_TRUE(t.ticks.empty());
  t.clock.advance(1ms);
  ASSERT_EQ(t.ticks.size(), 1u);
  // Now 1 s + 3.5 s = 4.5 s after the new start: the deadlines at 2, 3 and 4 s add three ticks to
  // the first.
  t.clock.advance(3500ms);
  ASSERT_EQ(t.ticks.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(t.ticks[i], resumed + std::chrono::seconds(i + 1));
  EXPECT_EQ(t.clock.now(), resumed + 4500ms);
}

TEST(TimerSource, OneShotFiresOnce) {
  ManualTimer t;
  // Replaces the repeating schedule; with no interval given, 10 s bring a single tick.
  t.timer->schedule(t.start + 2s);
  t.timer->resume();
  t.clock.advance(10s);
  EXPECT_EQ(t.ticks, std::vector<Time>{t.start + 2s});
}

TEST(TimerSource, NoTickAfterCancel) {
  ManualTimer t;
  t.timer->resume();
  // Passes the deadlines at 1 s and 2 s, hence the two ticks expected from here on.
  t.clock.advance(2s);
  t.timer->cancel();
  EXPECT_TRUE(t.timer->isCancelled());
  t.clock.advance(10s);
  EXPECT_EQ(t.ticks.size(), 2u);
  // Resuming must not bring a cancelled timer back.
  t.timer->resume();
  t.clock.advance(10s);
  EXPECT_EQ(t.ticks.size(), 2u);
}

TEST(TimerSource, CancelFromTheHandlerEndsTheTimer) {
  ManualTimer t;
  t.timer->setEventHandler([&] {
    t.ticks.push_back(Time::now());
    // Called inside the tick that cancel() would otherwise wait for, so it has to return without
    // waiting.
    t.timer->cancel();
  });
  t.timer->resume();
  t.clock.advance(5s);
  EXPECT_EQ(t.ticks.size(), 1u);
}

TEST(TimerSource, CancelDropsAQueuedTickAndMergesPendingOnes) {
  ManualTimer t;
  t.timer->resume();
  Gate busy, release;
  t.queue.async([&] { busy.open(); release.wait(); });
  busy.wait();
  // Two deadlines pass while the queue is busy: one tick is queued, and the
  // missed deadlines are skipped.
  EXPECT_TRUE(t.timer->fire(t.start + 1s));
  // The tick for 1 s is still queued, so this one merges with it; 2 s and 3 s are skipped and 4 s
  // is next.
  EXPECT_TRUE(t.timer->fire(t.start + 3500ms));
  EXPECT_EQ(t.timer->nextFire(), t.start + 4s);
  release.open();
  t.queue.drain();
  EXPECT_EQ(t.ticks.size(), 1u);

  Gate hold;
  t.queue.async([&] { hold.wait(); });
  EXPECT_TRUE(t.timer->fire(t.start + 4s));
  // The tick for 4 s is queued behind the held block, and must be dropped when its turn comes.
  t.timer->cancel();
  hold.open();
  t.queue.drain();
  EXPECT_EQ(t.ticks.size(), 1u);
}

TEST(TimerSource, CancelWaitsForARunningTick) {
  ManualTimer t;
  Gate started;
  std::atomic<bool> finished{false};
  t.timer->setEventHandler([&] {
    started.open();
    // Leaves time for cancel() to be called during the tick; finished is true afterwards only if
    // it waited.
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  t.timer->resume();
  // On its own thread, because advance() doesn't return until the tick has run.
  std::thread driver([&] { t.clock.advance(1s); });
  started.wait();
  t.timer->cancel();
  EXPECT_TRUE(finished);
  driver.join();
}

TEST(TimerSource, RealClockTicksRepeatUntilCancelled) {
  Queue queue("test.real");
  auto timer = TimerSource::make(queue);
  std::atomic<int> ticks{0};
  Gate three;
  timer->setEventHandler([&] {
    // Tests for exactly 3, so later ticks leave the gate alone.
    if (++ticks == 3) three.open();
  });
  timer->schedule(Time::now() + 5ms, 5ms, 1ms);
  timer->resume();
  three.wait();
  timer->cancel();
  int seen = ticks;
  // Long enough for about six more ticks of 5 ms, had the timer gone on.
  std::this_thread::sleep_for(30ms);
  queue.drain();
  EXPECT_EQ(ticks, seen);
}

TEST(Time, AddsWithoutWrapping) {
  // 10 - 20 would fall below zero and wrap to a huge unsigned value; the sum stops at 0, and at
  // UINT64_MAX in the other direction.
  EXPECT_EQ((Time{10} + Duration(-20)).uptimeNanoseconds, 0u);
  EXPECT_EQ((Time{UINT64_MAX - 1} + 5s).uptimeNanoseconds, UINT64_MAX);
  EXPECT_EQ(Time{3'000'000'000} - Time{1'000'000'000}, 2s);
}

}  // namespace
