// The main loop: posted tasks in order, timers on the driven clock, posts
// from other threads.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "foundation/date.h"
#include "mainloop/main_loop.h"

namespace {

using mainloop::MainLoop;

TEST(MainLoop, TasksRunInOrderIncludingThoseTheyPost) {
  auto loop = MainLoop::driven();
  std::vector<int> order;
  loop->post([&] {
    order.push_back(1);
    loop->post([&] { order.push_back(3); });
  });
  loop->post([&] { order.push_back(2); });
  // The count includes the task that was posted while the queue was being drained.
  EXPECT_EQ(loop->runPending(), 3u);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// Each firing sees the wall clock at its own due moment; equal moments fire
// in the order the timers were added; tasks a timer posts run before the next
// firing.
TEST(MainLoop, DrivenTimersFireAtTheirMomentsInOrder) {
  constexpr double kStart = 1'700'000'000.0;
  foundation::ScopedNow wall{foundation::Date(kStart)};
  auto loop = MainLoop::driven(&wall);
  std::vector<std::pair<std::string, double>> fired;
  auto note = [&](std::string what) {
    fired.emplace_back(std::move(what), foundation::Date::now().timeIntervalSince1970() - kStart);
  };
  loop->addTimer(2.0, true, [&] { note("repeat"); });
  loop->addTimer(3.0, false, [&] {
    note("once");
    loop->post([&] { note("posted"); });
  });
  // Due at 2.0 like the repeating timer but added after it, so its higher sequence number puts it
  // second.
  loop->addTimer(2.0, false, [&] { note("second at 2"); });

  loop->advance(1.9);
  EXPECT_TRUE(fired.empty());
  // From 1.9 to 7.0 the repeating timer comes due at 2, 4 and 6; its next moment, 8, lies beyond
  // the target.
  loop->advance(5.1);  // to 7.0
  std::vector<std::pair<std::string, double>> expected{
      {"repeat", 2.0}, {"second at 2", 2.0}, {"once", 3.0}, {"posted", 3.0},
      {"repeat", 4.0}, {"repeat", 6.0}};
  EXPECT_EQ(fired, expected);
  EXPECT_DOUBLE_EQ(foundation::Date::now().timeIntervalSince1970(), kStart + 7.0);
  // Both one-shot timers were dropped as they fired; the repeating one stays registered.
  EXPECT_EQ(loop->timerCount(), 1u);
}

TEST(MainLoop, CancelledTimersDoNotFireAndATimerMayCancelItself) {
  auto loop = MainLoop::driven();
  int a = 0, b = 0;
  // Captured by reference because the id is known only once addTimer() has returned; the callback
  // first runs later, inside advance().
  MainLoop::TimerId self = 0;
  self = loop->addTimer(1.0, true, [&] {
    // By the second firing, at 2.0, the one at 3.0 is already scheduled; cancelling has to make
    // that entry lapse.
    if (++a == 2) loop->cancelTimer(self);
  });
  auto other = loop->addTimer(1.0, true, [&] { ++b; });
  loop->cancelTimer(other);
  loop->advance(10);
  EXPECT_EQ(a, 2);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(loop->timerCount(), 0u);
}

TEST(MainLoop, RunUntilWaitsForPostsFromOtherThreads) {
  auto loop = MainLoop::driven();
  bool arrived = false;
  // The worker only posts; the flag is written by the task, on the thread that also reads it, so
  // it needs no atomic.
  std::thread worker([&] { loop->post([&] { arrived = true; }); });
  EXPECT_TRUE(loop->runUntil([&] { return arrived; }, 30));
  worker.join();
  EXPECT_FALSE(loop->runUntil([] { return false; }, 0.01));
}

TEST(MainLoop, SystemLoopRunsTimersAndTasksUntilQuit) {
  MainLoop loop;
  int ticks = 0;
  loop.addTimer(0.001, true, [&] {
    if (++ticks == 3) loop.post([&] { loop.quit(); });
  });
  // Posts while run() may be asleep or busy, and is joined before the loop goes out of scope.
  std::thread poster([&] { loop.post([] {}); });
  loop.run();
  poster.join();
  EXPECT_EQ(ticks, 3);
}

}  // namespace
