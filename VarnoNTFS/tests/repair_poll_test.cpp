// The repair poll on the 2-second tick: status files are read again only
// while a repair runs, and a volume whose repair was seen running is
// remounted once when it has succeeded, whichever rescan saw it end.
#include <gtest/gtest.h>

#include "monitor_fixture.h"

namespace varno::testing {
namespace {

constexpr const char* kUuidA = "5652E54F-4E54-4653-0000-00000000000A";
constexpr const char* kUuidB = "5652E54F-4E54-4653-0000-00000000000B";
constexpr const char* kUuidC = "5652E54F-4E54-4653-0000-00000000000C";

using shared::RepairProgress;

class RepairPoll : public MonitorFixture {
 protected:
  RepairPoll() { installModule(kModulePath, true); }  // the tick then asks for the module no more

  // The module's status after a load that found the volume needing repair.
  void repairStatus(const char* uuid, std::optional<RepairProgress> repair) {
    shared::writeStatus({"A", false, shared::ReadOnlyReason::needsRepair, std::nullopt, repair,
                         foundation::Date::now()},
                        *foundation::UUID::fromString(uuid));
  }
  void mountReadOnly(const char* uuid, const std::string& name) {
    auto volume = moduleVolume("/media/" + name, name, uuid);
    volume.readOnly = true;
    table.mount(volume);
  }
  // Rescans so far: each asks for the module once.
  int rescans() {
    loop->runPending();
    return modules.asked;
  }
};

TEST_F(RepairPoll, WithoutARunningRepairNothingIsReadAndNothingRemounted) {
  mountReadOnly(kUuidA, "A");
  mountReadOnly(kUuidB, "B");
  mountReadOnly(kUuidC, "C");
  repairStatus(kUuidA, std::nullopt);
  repairStatus(kUuidB, RepairProgress::succeeded);  // ended before the application looked: not ours to remount
  repairStatus(kUuidC, RepairProgress::failed);
  start();
  int before = rescans();
  loop->advance(20.0);
  settle();
  EXPECT_EQ(rescans(), before);
  EXPECT_TRUE(remounts().empty());
}

TEST_F(RepairPoll, ARunningRepairIsReadEveryTickAndItsVolumeRemountedOnceWhenItSucceeds) {
  putFile("write-settings.json",
          R"({"volumes":{"5652E54F-4E54-4653-0000-00000000000A":{"alwaysWrite":false,"grantedUntil":1750000100,)"
          R"("name":"A","repairUntil":1750000100}},"writeAll":false})");
  mountReadOnly(kUuidA, "A");
  repairStatus(kUuidA, RepairProgress::running);
  start();
  int before = rescans();
  loop->advance(1.9);
  EXPECT_EQ(rescans(), before);
  loop->advance(0.1);
  EXPECT_EQ(rescans(), before + 1);
  loop->advance(2.0);
  EXPECT_EQ(rescans(), before + 2);
  EXPECT_TRUE(remounts().empty());

  repairStatus(kUuidA, RepairProgress::succeeded);
  // The remounted volume's load: no repair at this load, not allowed any more.
  backend->setBeforeMount([this](mounts::FakeVolume&) {
    shared::writeStatus({"A", false, shared::ReadOnlyReason::notAllowed, std::nullopt, std::nullopt,
                         foundation::Date::now()},
                        *foundation::UUID::fromString(kUuidA));
  });
  loop->advance(2.0);
  EXPECT_EQ(logs.count("repair of 5652E54F-4E54-4653-0000-00000000000A finished, remounting"), 1u);
  EXPECT_EQ(fileText("write-settings.json"),
            R"({"volumes":{"5652E54F-4E54-4653-0000-00000000000A":{"alwaysWrite":false,"grantedUntil":1750000100,)"
            R"("name":"A"}},"writeAll":false})");
  settle();
  EXPECT_EQ(remounts(), (std::vector<std::string>{"unmount " + std::string(kUuidA), "mount " + std::string(kUuidA)}));

  before = rescans();
  loop->advance(20.0);
  settle();
  EXPECT_EQ(rescans(), before);
  EXPECT_EQ(remounts().size(), 2u);
}

// The poll is not the only rescan: a mount notification or the menu opening
// may read the succeeded status first. The volume is still remounted, once.
TEST_F(RepairPoll, ARepairEndSeenByAnotherRescanIsStillRemountedOnce) {
  mountReadOnly(kUuidA, "A");
  mountReadOnly(kUuidB, "B");
  repairStatus(kUuidA, RepairProgress::running);
  repairStatus(kUuidB, RepairProgress::running);
  start();
  repairStatus(kUuidA, RepairProgress::succeeded);
  repairStatus(kUuidB, RepairProgress::failed);
  monitor->refresh(std::nullopt);  // e.g. the menu window opened
  ASSERT_EQ(listed(kUuidA)->status->repair, RepairProgress::succeeded);

  loop->advance(2.0);
  settle();
  EXPECT_EQ(remounts(), (std::vector<std::string>{"unmount " + std::string(kUuidA), "mount " + std::string(kUuidA)}));
  EXPECT_EQ(fileText("write-settings.json"), "<missing>");  // no entry: nothing saved

  // The remounted volume still shows the old status (the fake module wrote
  // none): it is not remounted again, and the failed one never is.
  int before = rescans();
  loop->advance(20.0);
  settle();
  EXPECT_EQ(remounts().size(), 2u);
  EXPECT_EQ(rescans(), before);
}

// A repair that ends while the volume's remount for another reason still
// runs is remounted once that remount has finished, not forgotten.
TEST_F(RepairPoll, ARepairEndSeenDuringAnotherRemountIsRemountedAfterIt) {
  mountReadOnly(kUuidA, "A");
  repairStatus(kUuidA, RepairProgress::running);
  start();
  backend->hold();
  monitor->remount(*listed(kUuidA));
  backend->waitStarted(1);
  repairStatus(kUuidA, RepairProgress::succeeded);
  loop->advance(2.0);
  EXPECT_EQ(logs.count("repair of 5652E54F-4E54-4653-0000-00000000000A finished, remounting"), 0u);
  backend->release();
  settle();
  EXPECT_EQ(remounts().size(), 2u);

  loop->advance(2.0);
  settle();
  EXPECT_EQ(logs.count("repair of 5652E54F-4E54-4653-0000-00000000000A finished, remounting"), 1u);
  EXPECT_EQ(remounts().size(), 4u);
  loop->advance(20.0);
  settle();
  EXPECT_EQ(remounts().size(), 4u);
}

TEST_F(RepairPoll, AVolumeAlreadyWritableIsNotRemounted) {
  mountReadOnly(kUuidA, "A");
  repairStatus(kUuidA, RepairProgress::running);
  start();
  repairStatus(kUuidA, RepairProgress::succeeded);
  table.volume("/media/A").readOnly = false;  // remounted writable meanwhile
  loop->advance(2.0);
  settle();
  EXPECT_TRUE(remounts().empty());
  int before = rescans();
  loop->advance(10.0);
  EXPECT_EQ(rescans(), before);
}

// A small volume's repair ends before the rescan that follows the remount
// which started it: no rescan sees it running. The request the user made is
// still in the settings, so the volume is remounted all the same, once.
TEST_F(RepairPoll, ARequestedRepairThatEndedUnseenIsRemountedOnce) {
  mountReadOnly(kUuidA, "A");
  repairStatus(kUuidA, std::nullopt);  // needs repair, none asked for yet
  start();
  // The module's load repairs at once and has finished before the rescan.
  backend->setBeforeMount([this](mounts::FakeVolume&) { repairStatus(kUuidA, RepairProgress::succeeded); });
  monitor->requestRepair(*listed(kUuidA));
  settle();
  ASSERT_EQ(listed(kUuidA)->status->repair, RepairProgress::succeeded);
  ASSERT_TRUE(monitor->settings.peek().volumes.at(kUuidA).repairUntil);
  backend->setBeforeMount([this](mounts::FakeVolume& volume) {
    volume.readOnly = false;
    shared::writeStatus({"A", true, std::nullopt, std::nullopt, std::nullopt, foundation::Date::now()},
                        *foundation::UUID::fromString(kUuidA));
  });
  loop->advance(2.0);
  settle();
  EXPECT_EQ(logs.count("repair of 5652E54F-4E54-4653-0000-00000000000A finished, remounting"), 1u);
  EXPECT_EQ(remounts().size(), 4u);  // the request's remount, then the poll's
  EXPECT_FALSE(monitor->settings.peek().volumes.at(kUuidA).repairUntil);
  EXPECT_FALSE(listed(kUuidA)->readOnly);
  loop->advance(20.0);
  settle();
  EXPECT_EQ(remounts().size(), 4u);
}

}  // namespace
}  // namespace varno::testing
