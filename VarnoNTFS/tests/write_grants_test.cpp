// The user's choices: what each saves, exactly, and which volumes it remounts.
#include <gtest/gtest.h>

#include <algorithm>

#include "app_logger.h"
#include "monitor_fixture.h"
#include "settings_queries.h"

namespace varno::testing {
namespace {

constexpr const char* kUuidA = "5652E54F-4E54-4653-0000-00000000000A";
constexpr const char* kUuidB = "5652E54F-4E54-4653-0000-00000000000B";
constexpr const char* kUuidC = "5652E54F-4E54-4653-0000-00000000000C";

// Takes a copy, so callers can pass a temporary. Sorting gives up the check that each unmount
// precedes its mount, so it is used only where several volumes are remounted and their order is
// left open.
std::vector<std::string> sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The two lines in the order they must come. The tests pass the volume's UUID as the device name,
// since that is how the recorded remounts name it.
std::vector<std::string> remountOf(const std::string& device) { return {"unmount " + device, "mount " + device}; }

using WriteGrants = MonitorFixture;

TEST_F(WriteGrants, AGrantMakesTheEntrySavesItAndRemounts) {
  auto a = moduleVolume("/media/a", "A", kUuidA);
  a.readOnly = true;
  table.mount(a);
  start();
  // The save is done when the call returns, while the remount needs the loop. That is why the file
  // is read and the remount found in flight before settle(). The saved date is kStartDate + 120,
  // or 1750000120.
  monitor->grantWritesOnce(*listed(kUuidA));
  EXPECT_EQ(fileText("write-settings.json"),
            R"({"volumes":{"5652E54F-4E54-4653-0000-00000000000A":{"alwaysWrite":false,"grantedUntil":1750000120,"name":"A"}},"writeAll":false})");
  EXPECT_EQ(logs.count("granted writes once to 5652E54F-4E54-4653-0000-00000000000A"), 1u);
  EXPECT_TRUE(monitor->remountInFlight(*listed(kUuidA)));
  settle();
  EXPECT_EQ(remounts(), remountOf(kUuidA));
  EXPECT_FALSE(monitor->remountInFlight(*listed(kUuidA)));
  EXPECT_EQ(logs.count("remount of A finished: ok"), 1u);
  EXPECT_NE(listed(kUuidA), nullptr);

  // A second click later moves the grant to 120 seconds after it.
  loop->advance(30.5);
  // The new date replaces the old one and does not extend it: 1750000000 + 30.5 + 120 =
  // 1750000150.5. The half second also shows that fractions are saved.
  monitor->grantWritesOnce(*listed(kUuidA));
  EXPECT_EQ(fileText("write-settings.json"),
            R"({"volumes":{"5652E54F-4E54-4653-0000-00000000000A":{"alwaysWrite":false,"grantedUntil":1750000150.5,"name":"A"}},"writeAll":false})");
  settle();
  // Two lines for each remount, and the second grant remounts again although the first was still
  // in force.
  EXPECT_EQ(remounts().size(), 4u);
}

TEST_F(WriteGrants, TheNotificationsGrantFindsTheVolumeByItsId) {
  table.mount(moduleVolume("/media/a", "A", kUuidA));
  start();
  monitor->grantWritesOnce(std::string(kUuidB));  // not listed: nothing at all
  settle();
  // An unknown id does not even create the settings file.
  EXPECT_EQ(fileText("write-settings.json"), "<missing>");
  EXPECT_TRUE(remounts().empty());

  // This volume was mounted writable, and it is remounted all the same. A grant does not look at
  // the present state, unlike setAlwaysWrite.
  monitor->grantWritesOnce(std::string(kUuidA));
  settle();
  EXPECT_EQ(monitor->settings.get().volumes.at(kUuidA).grantedUntil, foundation::Date(kStartDate + 120));
  EXPECT_EQ(remounts(), remountOf(kUuidA));
}

// The module looks at permission before safety: without a grant a requested
// repair would never run, so the request grants writing once as well.
TEST_F(WriteGrants, ARepairRequestAlsoGrantsWritingOnceAndKeepsTheRestOfTheEntry) {
  putFile("write-settings.json",
          R"({"volumes":{"5652E54F-4E54-4653-0000-00000000000A":{"alwaysWrite":true,"name":"A"}},"writeAll":false})");
  auto a = moduleVolume("/media/a", "A", kUuidA);
  a.readOnly = true;
  table.mount(a);
  start();
  // One call writes both dates, each 120 seconds ahead, and leaves alwaysWrite as it was. The
  // remount follows the save, so the next load finds the request in the file.
  monitor->requestRepair(*listed(kUuidA));
  EXPECT_EQ(fileText("write-settings.json"),
            R"({"volumes":{"5652E54F-4E54-4653-0000-00000000000A":{"alwaysWrite":true,"grantedUntil":1750000120,"name":"A","repairUntil":1750000120}},"writeAll":false})");
  EXPECT_EQ(logs.count("requested repair of 5652E54F-4E54-4653-0000-00000000000A"), 1u);
  settle();
  EXPECT_EQ(remounts(), remountOf(kUuidA));
  // What the module's load will make of it.
  auto uuid = *foundation::UUID::fromString(kUuidA);
  // 119 seconds after the start is one second inside both dates.
  EXPECT_TRUE(shared::isWriteGranted(uuid, foundation::Date(kStartDate + 119), monitor->settings.get()));
  EXPECT_TRUE(shared::isRepairRequested(uuid, foundation::Date(kStartDate + 119), monitor->settings.get()));
}

TEST_F(WriteGrants, TheAlwaysWriteGetterReadsTheEntry) {
  putFile("write-settings.json",
          R"({"volumes":{"5652E54F-4E54-4653-0000-00000000000A":{"alwaysWrite":true,"name":"A"},)"
          R"("5652E54F-4E54-4653-0000-00000000000B":{"alwaysWrite":false,"name":"B"}},"writeAll":true})");
  table.mount(moduleVolume("/media/a", "A", kUuidA));
  table.mount(moduleVolume("/media/b", "B", kUuidB));
  table.mount(moduleVolume("/media/c", "C", kUuidC));
  start();
  EXPECT_TRUE(monitor->alwaysWrite(*listed(kUuidA)));
  // writeAll is on, yet the answer is false: the getter reports the volume's own setting, not
  // whether writing is allowed in the end.
  EXPECT_FALSE(monitor->alwaysWrite(*listed(kUuidB)));
  EXPECT_FALSE(monitor->alwaysWrite(*listed(kUuidC)));  // no entry
  // Made after the calls above, so only the read below can have put "settings" in it.
  ui::Tracking reads;
  monitor->alwaysWrite(*listed(kUuidA));
  EXPECT_EQ(reads.properties().count("settings"), 1u);  // a toggle drawn from it redraws on a change
}

// One case: the value being set, the volume's present state, the global setting, and whether a
// remount must follow. The entry starts with the opposite of value, so each row is a real change.
struct AlwaysWriteRow {
  bool value;
  bool readOnly;
  bool writeAll;
  bool remounts;
};

class AlwaysWrite : public MonitorFixture, public ::testing::WithParamInterface<AlwaysWriteRow> {};

// Remounts exactly when the volume's state stops matching; a one-time grant
// goes either way.
TEST_P(AlwaysWrite, SavesAndRemountsByTheTable) {
  const auto row = GetParam();
  const std::string writeAll = row.writeAll ? "true" : "false";
  // The one-time grant ends 50 seconds after the start, so it is still running when the setting
  // changes. The expected file has no grantedUntil in any row.
  putFile("write-settings.json",
          R"({"volumes":{"5652E54F-4E54-4653-0000-00000000000A":{"alwaysWrite":)" +
              std::string(row.value ? "false" : "true") + R"(,"grantedUntil":1750000050,"name":"A"}},"writeAll":)" +
              writeAll + "}");
  auto a = moduleVolume("/media/a", "A", kUuidA);
  a.readOnly = row.readOnly;
  table.mount(a);
  start();
  monitor->setAlwaysWrite(row.value, *listed(kUuidA));
  EXPECT_EQ(fileText("write-settings.json"),
            R"({"volumes":{"5652E54F-4E54-4653-0000-00000000000A":{"alwaysWrite":)" +
                std::string(row.value ? "true" : "false") + R"(,"name":"A"}},"writeAll":)" + writeAll + "}");
  settle();
  EXPECT_EQ(remounts(), row.remounts ? remountOf(kUuidA) : std::vector<std::string>{});
}

// Turning the setting on remounts a read-only volume, whatever writeAll says. Turning it off
// remounts a writable volume only if writeAll is off too: with writeAll on, the volume may stay
// writable and nothing needs to change.
INSTANTIATE_TEST_SUITE_P(EightRows, AlwaysWrite,
                         ::testing::Values(AlwaysWriteRow{true, true, false, true},
                                           AlwaysWriteRow{true, true, true, true},
                                           AlwaysWriteRow{true, false, false, false},
                                           AlwaysWriteRow{true, false, true, false},
                                           AlwaysWriteRow{false, true, false, false},
                                           AlwaysWriteRow{false, true, true, false},
                                           AlwaysWriteRow{false, false, false, true},
                                           AlwaysWriteRow{false, false, true, false}));

TEST_F(WriteGrants, AlwaysWriteForAVolumeWithoutAnEntryMakesOne) {
  table.mount(moduleVolume("/media/a", "Disk A", kUuidA));
  start();
  // The new entry takes its name from the volume, and no grant date is added.
  monitor->setAlwaysWrite(true, *listed(kUuidA));  // writable already: only saved
  settle();
  EXPECT_EQ(fileText("write-settings.json"),
            R"({"volumes":{"5652E54F-4E54-4653-0000-00000000000A":{"alwaysWrite":true,"name":"Disk A"}},"writeAll":false})");
  EXPECT_TRUE(remounts().empty());
}

class WriteAll : public MonitorFixture {
 protected:
  // Mounts one volume for each case the global switch has to tell apart. The argument is the value
  // in the file before the switch; only C has an entry of its own.
  void mountMix(bool writeAll) {
    putFile("write-settings.json",
            R"({"volumes":{"5652E54F-4E54-4653-0000-00000000000C":{"alwaysWrite":true,"name":"C"}},"writeAll":)" +
                std::string(writeAll ? "true" : "false") + "}");
    auto a = moduleVolume("/media/a", "A", kUuidA);
    a.readOnly = true;
    table.mount(a);
    table.mount(moduleVolume("/media/b", "B", kUuidB));
    table.mount(moduleVolume("/media/c", "C", kUuidC));  // writable through its own setting
    table.mount(systemVolume("/media/s", "S"));           // read-only, the system driver's
    // A writable volume of the system driver, so that turning writeAll off cannot pass by looking
    // at the read-only flag alone.
    auto writableSystem = systemVolume("/media/t", "T");
    writableSystem.readOnly = false;
    table.mount(writableSystem);
  }
};

TEST_F(WriteAll, OnRemountsEveryReadOnlyModuleVolume) {
  mountMix(false);
  start();
  // Only A is both read-only and driven by the module. B and C are writable already, and S is
  // read-only but not the module's.
  monitor->setWriteAll(true);
  EXPECT_TRUE(monitor->settings.get().writeAll);
  EXPECT_EQ(fileText("write-settings.json"),
            R"({"volumes":{"5652E54F-4E54-4653-0000-00000000000C":{"alwaysWrite":true,"name":"C"}},"writeAll":true})");
  settle();
  EXPECT_EQ(remounts(), remountOf(kUuidA));
}

TEST_F(WriteAll, OffRemountsEveryWritableModuleVolumeAlsoThoseThatStayWritable) {
  mountMix(true);
  start();
  // A is read-only already and T is not the module's, which leaves B and C. C is remounted too,
  // although its own alwaysWrite will make it writable again.
  monitor->setWriteAll(false);
  EXPECT_EQ(fileText("write-settings.json"),
            R"({"volumes":{"5652E54F-4E54-4653-0000-00000000000C":{"alwaysWrite":true,"name":"C"}},"writeAll":false})");
  settle();
  // The order in which B and C are remounted is not fixed, so both sides are sorted before they
  // are compared.
  EXPECT_EQ(sorted(remounts()), sorted({"unmount " + std::string(kUuidB), "mount " + std::string(kUuidB),
                                        "unmount " + std::string(kUuidC), "mount " + std::string(kUuidC)}));
}

}  // namespace
}  // namespace varno::testing
