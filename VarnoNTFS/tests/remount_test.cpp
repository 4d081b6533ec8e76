// Remounting through DiskArbitration: the texts of each outcome, the log's
// status text, the request's life, and one remount per volume at a time.
#include <gtest/gtest.h>

#include <climits>

#include "monitor_fixture.h"
#include "remount_request.h"

namespace varno::testing {
namespace {

constexpr const char* kUuidA = "5652E54F-4E54-4653-0000-00000000000A";
constexpr const char* kUuidB = "5652E54F-4E54-4653-0000-00000000000B";

using diskarb::DAReturn;

TEST(RemountStatusText, OkOrSignedLowerCaseHex) {
  struct Case {
    std::optional<DAReturn> status;
    const char* text;
  } cases[] = {
      {std::nullopt, "ok"},
      {diskarb::kDAReturnBusy, "-725fffe"},
      {diskarb::kDAReturnExclusiveAccess, "-725fffc"},
      {diskarb::kDAReturnError, "-725ffff"},
      {0, "0"},
      {0x1F, "1f"},
      {INT32_MAX, "7fffffff"},
      {INT32_MIN, "-80000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(remountStatusText(c.status), c.text);
}

using Remount = MonitorFixture;

TEST_F(Remount, RefusalsGiveTheOpenFilesTextOrTheOtherOne) {
  const std::string busy =
      "'Disk A'에 열려 있는 파일이 있어 다시 연결하지 못했습니다. 디스크를 뽑았다 다시 꽂으면 적용됩니다.";
  const std::string other = "'Disk A'을(를) 다시 연결하지 못했습니다. 디스크를 뽑았다 다시 꽂으면 적용됩니다.";
  struct Case {
    bool atMount;  // refused by the mount after the unmount, else by the unmount
    DAReturn status;
    std::string text;
    const char* logged;
  } cases[] = {
      {false, diskarb::kDAReturnBusy, busy, "-725fffe"},
      {false, diskarb::kDAReturnExclusiveAccess, busy, "-725fffc"},
      {false, diskarb::kDAReturnError, other, "-725ffff"},
      {false, DAReturn(0xF8DA000C), other, "-725fff4"},
      {true, diskarb::kDAReturnBusy, busy, "-725fffe"},
      {true, diskarb::kDAReturnError, other, "-725ffff"},
  };
  const auto volume = moduleVolume("/media/a", "Disk A", kUuidA);
  table.mount(volume);
  start();
  for (const auto& c : cases) {
    if (!listed(kUuidA)) {  // a refused mount left it unmounted: attached again
      table.mount(volume);
      loop->runPending();
    }
    if (c.atMount) {
      backend->refuseMount(kUuidA, c.status);
    } else {
      backend->refuseUnmount(kUuidA, c.status);
    }
    logs.clear();
    monitor->remount(*listed(kUuidA));
    EXPECT_EQ(monitor->lastError.get(), std::nullopt);  // cleared when it starts
    settle();
    EXPECT_EQ(monitor->lastError.get(), c.text) << c.logged;
    EXPECT_EQ(logs.count("remount of Disk A finished: " + std::string(c.logged)), 1u);
    EXPECT_EQ(listed(kUuidA) != nullptr, !c.atMount) << c.logged;  // rescanned either way
    EXPECT_EQ(RemountRequest::outstanding(), 0u);
  }
}

TEST_F(Remount, ASuccessClearsTheTextOfAnEarlierFailureAndRescans) {
  table.mount(moduleVolume("/media/a", "A", kUuidA));
  table.mount(moduleVolume("/media/b", "B", kUuidB));
  start();
  backend->refuseUnmount(kUuidA, diskarb::kDAReturnBusy);
  monitor->remount(*listed(kUuidA));
  settle();
  ASSERT_NE(monitor->lastError.get(), std::nullopt);

  backend->setBeforeMount([](mounts::FakeVolume& volume) { volume.availableBlocks = 7; });
  monitor->remount(*listed(kUuidB));  // another volume
  EXPECT_EQ(monitor->lastError.get(), std::nullopt);
  settle();
  EXPECT_EQ(monitor->lastError.get(), std::nullopt);
  EXPECT_EQ(listed(kUuidB)->free, 7 * 4096);  // the rescan after it saw the new mount
}

TEST_F(Remount, WithoutASessionOrADiskTheDiskIsNotFoundAndNothingRescans) {
  table.mount(moduleVolume("/media/a", "A", kUuidA));
  start();
  auto volume = *listed(kUuidA);
  table.unmount("/media/a");  // gone before the notification is handled
  monitor->grantWritesOnce(volume);
  EXPECT_EQ(monitor->lastError.get(), "디스크를 찾을 수 없습니다.");
  EXPECT_NE(fileText("write-settings.json"), "<missing>");  // saved all the same
  EXPECT_FALSE(monitor->remountInFlight(volume));
  monitor.reset();
  loop->runPending();  // the unmount's own rescan has no monitor left to run

  backend.reset();
  table.mount(moduleVolume("/media/a", "A", kUuidA));
  start();
  int asked = modules.asked;
  monitor->remount(*listed(kUuidA));
  EXPECT_EQ(monitor->lastError.get(), "디스크를 찾을 수 없습니다.");
  loop->runPending();
  EXPECT_EQ(modules.asked, asked);  // no rescan, so no registration check
}

TEST_F(Remount, AnAnswerAfterTheMonitorIsGoneIsDroppedAndTheRequestReleased) {
  table.mount(moduleVolume("/media/a", "A", kUuidA));
  start();
  auto session = monitor->session.get();
  backend->hold();
  monitor->remount(*listed(kUuidA));
  EXPECT_EQ(RemountRequest::outstanding(), 1u);
  monitor.reset();
  backend->release();
  do {
    diskarb::DASessionWaitIdle(session);
  } while (loop->runPending() > 0);
  EXPECT_EQ(RemountRequest::outstanding(), 0u);
  EXPECT_EQ(remounts(), (std::vector<std::string>{"unmount " + std::string(kUuidA), "mount " + std::string(kUuidA)}));
  EXPECT_EQ(logs.count("remount of A finished: ok"), 0u);
}

TEST_F(Remount, CallbacksWithoutAContextDoNothing) {
  unmountCallback(nullptr, nullptr, nullptr);
  mountCallback(nullptr, nullptr, nullptr);
  EXPECT_EQ(RemountRequest::outstanding(), 0u);
}

// Write-all and the repair poll can both ask for the same volume: while its
// remount runs, a second one is not started (it would unmount the remounted
// volume again, or fail on a disk that is not there).
TEST_F(Remount, ASecondRemountOfTheSameVolumeWhileOneRunsIsSkipped) {
  table.mount(moduleVolume("/media/a", "A", kUuidA));
  table.mount(moduleVolume("/media/b", "B", kUuidB));
  start();
  backend->hold();
  monitor->setWriteAll(false);  // both are writable: both remount
  backend->waitStarted(2);
  monitor->remount(*listed(kUuidA));
  monitor->grantWritesOnce(*listed(kUuidB));
  EXPECT_EQ(logs.count("remount of 5652E54F-4E54-4653-0000-00000000000A still running, not started again"), 1u);
  EXPECT_EQ(logs.count("remount of 5652E54F-4E54-4653-0000-00000000000B still running, not started again"), 1u);
  EXPECT_EQ(RemountRequest::outstanding(), 2u);
  backend->release();
  settle();
  EXPECT_EQ(backend->finished().size(), 4u);
  EXPECT_EQ(RemountRequest::outstanding(), 0u);
  EXPECT_FALSE(monitor->remountInFlight(*listed(kUuidA)));

  monitor->remount(*listed(kUuidA));  // finished: may run again
  settle();
  EXPECT_EQ(backend->finished().size(), 6u);
}

}  // namespace
}  // namespace varno::testing
