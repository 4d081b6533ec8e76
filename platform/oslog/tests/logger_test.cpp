/*
 * Checks rendering and capturing. The first test runs a table of formats through render; the
 * second logs through two loggers and reads the lines back from a LogCapture, then nests a second
 * capture inside the first.
 */
#include "oslog/logger.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "oslog/log_capture.h"

using namespace oslog;

namespace {

TEST(LogFormat, RendersTheConversionsTheProgramsUse) {
  struct Case {
    std::string_view format;
    std::vector<Argument> arguments;
    std::string expected;
  };
  // Each case builds its Argument values directly, so the types are the ones render sees: uint64_t
  // for the unsigned conversions, int64_t for the signed ones. The last rows cover a wrong type, a
  // missing argument and formats that end too early; in "%q" the q counts as a width, so no letter
  // follows.
  const Case cases[] = {
      {"load %{public}s options %{public}s writable %{bool}d",
       {std::string("disk4s1"), std::string("[\"-f\"]"), int64_t(1)},
       "load disk4s1 options [\"-f\"] writable true"},
      {"%{bool}d", {uint64_t(0)}, "false"},
      {"probe %{public}s: NTFS %hhu.%hhu, dirty %hhu",
       {std::string("disk2"), uint64_t(3), uint64_t(1), uint64_t(0)},
       "probe disk2: NTFS 3.1, dirty 0"},
      {"engine error %d: %{public}s", {int64_t(-3), std::string("Corrupt(\"x\")")},
       "engine error -3: Corrupt(\"x\")"},
      {"%ld known", {int64_t(-9000000000)}, "-9000000000 known"},
      {"%llu %zu %x", {uint64_t(UINT64_MAX), uint64_t(7), uint64_t(255)},
       "18446744073709551615 7 ff"},
      {"%hhu", {uint64_t(0x1FF)}, "255"},
      {"100%% done", {}, "100% done"},
      {"%{private}s", {std::string("shown")}, "shown"},
      // Faults in a format never crash the logger.
      {"%d and %s", {std::string("text")}, "<?> and <?>"},
      {"tail %", {}, "tail <?>"},
      {"%{public", {}, "<?>"},
      {"%q", {int64_t(1)}, "<?>"},
  };
  // The format is streamed so that a failure names its row.
  for (const auto& c : cases) EXPECT_EQ(render(c.format, c.arguments), c.expected) << c.format;
}

TEST(Logger, CaptureTakesEveryLineWithItsOrigin) {
  Logger fsmodule("com.example.app", "fsmodule");
  Logger shared("com.example.app", "shared");
  LogCapture capture;
  fsmodule.info("unload");
  shared.error("cannot read %{public}s: %{public}s", "write-settings.json", "bad");
  fsmodule.debug("tally %{public}s", std::string("dev.read=2"));

  auto entries = capture.entries();
  // The debug line counts as well: the capture gets it although standard error would not. The
  // check is fatal because the lines below index into entries.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].category, "fsmodule");
  EXPECT_EQ(entries[0].level, Level::info);
  EXPECT_EQ(entries[1].subsystem, "com.example.app");
  EXPECT_EQ(entries[1].category, "shared");
  EXPECT_EQ(entries[1].level, Level::error);
  EXPECT_EQ(entries[1].format, "cannot read %{public}s: %{public}s");
  EXPECT_EQ(entries[1].message, "cannot read write-settings.json: bad");
  EXPECT_EQ(entries[2].level, Level::debug);
  EXPECT_EQ(capture.count("tally dev.read=2"), 1u);

  {
    LogCapture inner;  // takes over while it lives
    fsmodule.info("inner");
    // Only the line logged inside this block is here; the three earlier ones stayed with the outer
    // capture.
    EXPECT_EQ(inner.messages(), std::vector<std::string>{"inner"});
  }
  fsmodule.info("outer again");
  // The inner capture's destructor has made the outer one active again.
  EXPECT_EQ(capture.messages().back(), "outer again");
  capture.clear();
  EXPECT_TRUE(capture.entries().empty());
}

}  // namespace
