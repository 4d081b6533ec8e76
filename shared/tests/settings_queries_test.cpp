/*
 * Checks how a serial becomes a volume UUID, and how the settings queries answer for that UUID at
 * a fixed time. The settings are built in memory under the UUID's string and the current time is
 * passed in, so no file or clock affects the results.
 */
#include "settings_queries.h"

#include <gtest/gtest.h>

#include "volume_uuid.h"

using namespace shared;
using foundation::Date;

namespace {

TEST(VolumeUUID, SpellsThePrefixThenTheSerialBigEndian) {
  auto zero = volumeUUID(0);
  const uint8_t prefix[] = {'V', 'R', 'N', 'O', 'N', 'T', 'F', 'S'};
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(zero.bytes()[i], prefix[i]);
  for (size_t i = 8; i < 16; ++i) EXPECT_EQ(zero.bytes()[i], 0);
  EXPECT_EQ(zero.uuidString(), "56524E4F-4E54-4653-0000-000000000000");
  EXPECT_EQ(volumeUUID(0x0123456789ABCDEFull).uuidString(), "56524E4F-4E54-4653-0123-456789ABCDEF");
  // The top bit of this serial is set, and its first byte must still come out as FE.
  EXPECT_EQ(volumeUUID(0xFEDCBA9876543210ull).uuidString(), "56524E4F-4E54-4653-FEDC-BA9876543210");
}

TEST(SettingsQueries, WriteGrant) {
  const auto uuid = volumeUUID(0xABCDEF);
  const auto key = uuid.uuidString();
  const Date now(1700000000);
  struct Case {
    const char* what;
    WriteSettings settings;
    bool granted;
  };
  // Builds settings with writeAll off and a single entry for this volume, so that entry alone
  // decides the answer.
  auto only = [&](VolumeSetting setting) { return WriteSettings{false, {{key, setting}}}; };
  std::string lower = key;
  for (char& c : lower) c = char(std::tolower(c));
  // The "no grant" case carries a repair date in the future, which must not allow writing. The
  // lower-case key finds nothing, because entries are looked up by the exact upper-case string.
  const Case cases[] = {
      {"writeAll with no volumes", {true, {}}, true},
      {"default settings", {}, false},
      {"another volume only", {false, {{volumeUUID(1).uuidString(), {"x", true, {}, {}}}}}, false},
      {"always", only({"v", true, std::nullopt, std::nullopt}), true},
      {"no grant", only({"v", false, std::nullopt, Date(now.timeIntervalSince1970() + 600)}), false},
      {"grant ends now", only({"v", false, now, std::nullopt}), false},
      {"grant just after now", only({"v", false, now.addingTimeInterval(0.001), std::nullopt}), true},
      {"grant in the past", only({"v", false, now.addingTimeInterval(-120), std::nullopt}), false},
      {"lower-case key", {false, {{lower, {"v", true, std::nullopt, std::nullopt}}}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isWriteGranted(uuid, now, c.settings), c.granted) << c.what;
}

TEST(SettingsQueries, RepairRequest) {
  const auto uuid = volumeUUID(7);
  const Date now(1700000000);
  // With writeAll set and no repair date the answer must still be no: permission to write is not a
  // request for repair.
  auto with = [&](std::optional<Date> repairUntil, bool writeAll = false) {
    return WriteSettings{writeAll, {{uuid.uuidString(), {"v", false, std::nullopt, repairUntil}}}};
  };
  EXPECT_TRUE(isRepairRequested(uuid, now, with(now.addingTimeInterval(60))));
  EXPECT_FALSE(isRepairRequested(uuid, now, with(now)));
  EXPECT_FALSE(isRepairRequested(uuid, now, with(now.addingTimeInterval(-1))));
  EXPECT_FALSE(isRepairRequested(uuid, now, with(std::nullopt, true)));
  // The entry belongs to serial 7, so serial 8 gets no repair from it.
  EXPECT_FALSE(isRepairRequested(volumeUUID(8), now, with(now.addingTimeInterval(60))));
  // An entry that grants nothing still asks for a repair.
  EXPECT_FALSE(isWriteGranted(uuid, now, with(now.addingTimeInterval(60))));
}

}  // namespace
