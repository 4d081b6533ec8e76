// The monitor's start-up, its change notifications, the upkeep of volume
// names in the settings and its timer.
#include <gtest/gtest.h>

#include "monitor_fixture.h"

namespace varno::testing {
namespace {

// The tests also spell this id out in their raw JSON literals, which cannot refer to the constant.
// A change here has to be made in those literals too.
constexpr const char* kUuidA = "5652E54F-4E54-4653-0000-00000000000A";
constexpr const char* kUuidB = "5652E54F-4E54-4653-0000-00000000000B";

// Notes what the monitor has set up each time it lists the mounted volumes.
class RecordingMountTable : public mounts::FakeMountTable {
 public:
  // Runs before the list is built, so it sees the monitor as it stands at the moment of the
  // rescan. While it is empty the table behaves like its base class.
  std::function<void()> onList;
  std::vector<mounts::MountEntry> entries() override {
    if (onList) onList();
    return FakeMountTable::entries();
  }
};

class VolumeMonitorTest : public MonitorFixture {
 protected:
  // Counts the changes views hear of, per property, as a view that read
  // that property alone would.
  void countChanges() {
    // The tracking object gathers the properties read during its life. The single get() therefore
    // ties the subscription to this one property, and a count under its name cannot come from
    // another.
    auto watch = [this](const auto& property) {
      ui::Tracking reads;
      property.get();
      subscriptions.push_back(std::move(reads).subscribe([this, name = property.name()] { ++changes[name]; }));
    };
    watch(monitor->volumes);
    watch(monitor->settings);
    watch(monitor->extensionState);
    watch(monitor->lastError);
    watch(monitor->onMount);
    watch(monitor->session);
    watch(monitor->observers);
  }
  std::map<std::string, int> changes;
  // Kept as a member so the callbacks stay subscribed after countChanges() returns. Declared after
  // the map they write to and destroyed before it; both go before the fixture's own members, the
  // monitor among them.
  std::vector<ui::Subscription> subscriptions;
};

TEST_F(VolumeMonitorTest, StartsInOrderSettingsSessionObserversRescanTimer) {
  // The entry says "Old" while the volume mounted below says "New", so the rescan has something to
  // correct. That correction is what shows the settings were loaded first.
  putFile("write-settings.json",
          R"({"volumes":{"5652E54F-4E54-4653-0000-00000000000A":{"alwaysWrite":true,"name":"Old"}},"writeAll":false})");
  RecordingMountTable recording;
  recording.mount(moduleVolume("/media/a", "New", kUuidA));
  mounts::Workspace recordingWorkspace(*loop, recording);
  std::vector<std::string> journal;
  // The counts are taken during the listing itself: three observers already registered and no
  // timer yet fix the place of the rescan between the two. Looking only after make() returns could
  // not show that order.
  recording.onList = [&] {
    journal.push_back("rescan: timers " + std::to_string(loop->timerCount()) + ", observers " +
                      std::to_string(recordingWorkspace.observerCount()));
  };
  monitor = VolumeMonitor::make({*loop, recording, recordingWorkspace, modules, backend, kBundle});
  // Later listings, such as those from the loop run below, must not add lines to the journal.
  recording.onList = nullptr;

  EXPECT_EQ(journal, std::vector<std::string>{"rescan: timers 0, observers 3"});
  EXPECT_EQ(loop->timerCount(), 1u);
  EXPECT_EQ(monitor->observers.get().size(), 3u);
  EXPECT_NE(monitor->session.get(), nullptr);
  // The settings were read before the rescan, which brought the name up to date.
  EXPECT_EQ(monitor->settings.get().volumes.at(kUuidA).name, "New");
  EXPECT_EQ(fileText("write-settings.json"),
            R"({"volumes":{"5652E54F-4E54-4653-0000-00000000000A":{"alwaysWrite":true,"name":"New"}},"writeAll":false})");
  EXPECT_EQ(monitor->extensionState.get(), ExtensionState::unknown());
  EXPECT_EQ(monitor->lastError.get(), std::nullopt);
  EXPECT_FALSE(monitor->onMount.get());
  EXPECT_EQ(modules.asked, 0);  // the rescan's check is a task of its own
  loop->runPending();
  EXPECT_EQ(modules.asked, 1);
  // The monitor belongs to the fixture, but the table and workspace it was built on are locals of
  // this test. It has to go before they do.
  monitor.reset();
}

TEST_F(VolumeMonitorTest, AnUnreadableOrMissingSettingsFileGivesTheDefaults) {
  for (const char* text : {"", "{\"volumes\":{}}", "[]"}) {
    if (*text) putFile("write-settings.json", text);
    start();
    EXPECT_EQ(monitor->settings.get(), shared::WriteSettings{}) << text;
  }
  // The missing file gives the defaults without this message. The object that lacks "writeAll" and
  // the array are each reported once, which makes two messages for three starts.
  size_t cannotRead = 0;
  for (const auto& message : logs.messages()) cannotRead += message.starts_with("cannot read write-settings.json: ");
  EXPECT_EQ(cannotRead, 2u);
}

TEST_F(VolumeMonitorTest, WithoutABackendThereIsNoSessionAndTheMonitorStillRuns) {
  // Must come before start(), because the backend is handed over when the monitor is made.
  backend.reset();
  table.mount(moduleVolume("/media/a", "A", kUuidA));
  start();
  EXPECT_EQ(monitor->session.get(), nullptr);
  EXPECT_EQ(monitor->volumes.get().size(), 1u);
}

// The session's callbacks come on the main loop.
TEST_F(VolumeMonitorTest, TheSessionIsScheduledOnTheMainLoop) {
  table.mount(moduleVolume("/media/a", "A", kUuidA));
  start();
  auto disk = diskarb::DADiskCreateFromVolumePath(monitor->session.get(), "/media/a");
  ASSERT_NE(disk, nullptr);
  // Static because a lambda passed as a plain function pointer cannot capture. It is set to false
  // separately since a static keeps its value if the test is repeated in one process.
  static bool called;
  called = false;
  diskarb::DADiskUnmount(disk, 0, [](diskarb::DADiskRef, diskarb::DADissenterRef, void*) { called = true; }, nullptr);
  // Waits for the unmount to finish without running the main loop. The flag is still false
  // afterwards, so the callback is queued on the loop and not called from the session's own thread
  // of work.
  diskarb::DASessionWaitIdle(monitor->session.get());
  EXPECT_FALSE(called);
  loop->runPending();
  EXPECT_TRUE(called);
}

TEST_F(VolumeMonitorTest, EqualAssignmentsTellNobody) {
  table.mount(moduleVolume("/media/a", "A", kUuidA));
  table.mount(systemVolume("/media/s", "S"));
  start();
  countChanges();

  monitor->refresh(std::nullopt);
  monitor->refresh(std::nullopt);
  // Lets the module checks queued by both refreshes finish, so that their equal answers are
  // covered as well.
  loop->runPending();
  monitor->settings.set(monitor->settings.get());
  monitor->lastError.set(std::nullopt);
  monitor->extensionState.set(monitor->extensionState.get());
  EXPECT_TRUE(changes.empty());

  monitor->lastError.set("failed");
  monitor->lastError.set("failed");
  monitor->settings.modify([](shared::WriteSettings&) {});  // in place: always told
  monitor->onMount.set(nullptr);                              // always told
  ASSERT_EQ(monitor->extensionState.get(), ExtensionState::missing());  // nothing installed
  // The path is part of the state's value: going from missing to /x and from /x to /y are two
  // changes, and the repeated /y is none.
  monitor->extensionState.set(ExtensionState::elsewhere("/x"));
  monitor->extensionState.set(ExtensionState::elsewhere("/y"));
  monitor->extensionState.set(ExtensionState::elsewhere("/y"));
  EXPECT_EQ(changes, (std::map<std::string, int>{{"lastError", 1}, {"settings", 1}, {"onMount", 1},
                                                 {"extensionState", 2}}));

  changes.clear();
  table.volume("/media/a").availableBlocks = 299;  // a real change
  // The new list is published before refresh() returns, so the count is right without running the
  // loop.
  monitor->refresh(std::nullopt);
  EXPECT_EQ(changes, (std::map<std::string, int>{{"volumes", 1}}));
}

TEST_F(VolumeMonitorTest, NamesOfModuleVolumesWithAnEntryFollowTheVolume) {
  const std::string settings =
      R"({"volumes":{"/media/s":{"alwaysWrite":false,"name":"Old S"},)"
      R"("5652E54F-4E54-4653-0000-00000000000A":{"alwaysWrite":false,"grantedUntil":1750000100.5,"name":"Old A"}},)"
      R"("writeAll":true})";
  putFile("write-settings.json", settings);
  table.mount(moduleVolume("/media/a", "Old A", kUuidA));
  table.mount(moduleVolume("/media/b", "B", kUuidB));  // no entry: none is made
  auto system = systemVolume("/media/s", "New S");     // the system driver's: left alone
  // With no UUID the volume goes by its mount path, which is the key of the "/media/s" entry. The
  // entry does match, then, and its old name stays only because the module does not drive this
  // volume.
  system.values.uuidString.reset();
  table.mount(system);
  start();
  EXPECT_EQ(fileText("write-settings.json"), settings);  // nothing changed, nothing saved

  countChanges();
  // Path and name change together. The entry is found again because its key is the UUID, and its
  // grantedUntil has to come through the rewrite with the half second intact.
  table.rename("/media/a", "/media/Renamed", "Renamed");
  loop->runPending();
  EXPECT_EQ(monitor->settings.get().volumes.at(kUuidA).name, "Renamed");
  EXPECT_EQ(monitor->settings.get().volumes.at("/media/s").name, "Old S");
  EXPECT_FALSE(monitor->settings.get().volumes.contains(kUuidB));
  EXPECT_EQ(fileText("write-settings.json"),
            R"({"volumes":{"/media/s":{"alwaysWrite":false,"name":"Old S"},)"
            R"("5652E54F-4E54-4653-0000-00000000000A":{"alwaysWrite":false,"grantedUntil":1750000100.5,"name":"Renamed"}},)"
            R"("writeAll":true})");
  EXPECT_EQ(changes["settings"], 1);
}

TEST_F(VolumeMonitorTest, AFailedSaveKeepsTheChangeInMemory) {
  putFile("write-settings.json",
          R"({"volumes":{"5652E54F-4E54-4653-0000-00000000000A":{"alwaysWrite":false,"name":"A"}},"writeAll":false})");
  table.mount(moduleVolume("/media/a", "A", kUuidA));
  start();
  // A directory in the file's place cannot be replaced, not even by root.
  std::filesystem::remove(container() / "write-settings.json");
  // A path below the old file name puts a non-empty directory there, so the save after the rename
  // fails.
  putFile("write-settings.json/keep", "");
  table.rename("/media/a", "/media/b", "Newer");
  loop->runPending();
  EXPECT_EQ(monitor->settings.get().volumes.at(kUuidA).name, "Newer");
  size_t cannotWrite = 0;
  for (const auto& message : logs.messages()) cannotWrite += message.starts_with("cannot write write-settings.json: ");
  // One message for one rename: the failed save is not tried again during this run of the loop.
  EXPECT_EQ(cannotWrite, 1u);
}

TEST_F(VolumeMonitorTest, TheTimerAsksForTheModuleEveryTwoSecondsUntilItIsEnabled) {
  start();
  int asked = modules.asked;
  // Counted from the start, the ticks fall at 2, 4 and 6 seconds. Nothing is asked at 1.9, once at
  // 2.0, and twice more by 6.0, which gives asked + 3.
  loop->advance(1.9);
  EXPECT_EQ(modules.asked, asked);
  loop->advance(0.1);
  EXPECT_EQ(modules.asked, asked + 1);
  loop->advance(4.0);
  EXPECT_EQ(modules.asked, asked + 3);

  installModule(kModulePath, true);
  // The installation is noticed at the next tick. That tick still asks, so the count is read
  // afresh below before the silence is measured.
  loop->advance(2.0);
  EXPECT_EQ(monitor->extensionState.get(), ExtensionState::enabled());
  asked = modules.asked;
  loop->advance(10.0);
  EXPECT_EQ(modules.asked, asked);  // enabled: only rescans ask
  monitor->refresh(std::nullopt);
  loop->runPending();
  EXPECT_EQ(modules.asked, asked + 1);
}

TEST_F(VolumeMonitorTest, ObserversAndTimerDoNothingOnceTheMonitorIsGone) {
  start();
  int asked = modules.asked;
  monitor.reset();
  // The mount would reach an observer left registered, and ten seconds would cover five ticks of a
  // timer left running. Either would show as another question to the modules.
  table.mount(moduleVolume("/media/a", "A", kUuidA));
  loop->advance(10.0);
  EXPECT_EQ(modules.asked, asked);
}

}  // namespace
}  // namespace varno::testing
