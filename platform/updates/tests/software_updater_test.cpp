// The updater: its can-check flag over time, the check against a local feed,
// and version order.
#include <gtest/gtest.h>

#include <fstream>

#include "foundation/temporary_directory.h"
#include "updates/software_updater.h"

namespace {

using namespace updates;
using Outcome = UpdateCheck::Outcome;

TEST(SoftwareUpdater, CanCheckRisesAfterStartAndDropsDuringACheck) {
  foundation::TemporaryDirectory dir;
  std::ofstream(dir.path() / "feed.json") << R"({"version":"1.10.0"})";
  // The driven loop does its queued work only in runPending(), which lets the test look at the
  // flag between the steps.
  auto loop = mainloop::MainLoop::driven();
  StandardUpdaterController controller(*loop, {dir.path() / "feed.json", "1.9.3", "App"}, true);
  std::vector<bool> seen;
  auto observation = controller.updater().observeCanCheckForUpdates(
      NSKeyValueObservingOptionInitial | NSKeyValueObservingOptionNew, [&](bool value) { seen.push_back(value); });
  EXPECT_EQ(seen, std::vector<bool>{false});  // before the framework reports anything

  controller.updater().checkForUpdates();  // cannot start yet: ignored
  loop->runPending();
  EXPECT_EQ(seen, (std::vector<bool>{false, true}));
  EXPECT_EQ(controller.updater().checksStarted(), 0);

  controller.updater().checkForUpdates();
  // The first call has already dropped the flag, so this one is ignored and adds neither a
  // notification nor a started check.
  controller.updater().checkForUpdates();  // one check at a time
  EXPECT_EQ(seen, (std::vector<bool>{false, true, false}));
  loop->runPending();
  EXPECT_EQ(seen, (std::vector<bool>{false, true, false, true}));
  EXPECT_EQ(controller.updater().checksStarted(), 1);
  // 10 is greater than 9 as a number, although "1.10.0" sorts before "1.9.3" as text. The feed has
  // no notes, so both the error and the notes are empty.
  EXPECT_EQ(controller.updater().finishedChecks(),
            (std::vector<UpdateCheck>{{Outcome::updateAvailable, "1.10.0", "", ""}}));

  // Destroying the handle removes the observer. The next check still moves the flag down and up,
  // but the four values already seen stay four.
  observation.reset();
  controller.updater().checkForUpdates();
  loop->runPending();
  EXPECT_EQ(seen.size(), 4u);  // no longer observed
}

TEST(SoftwareUpdater, NotStartedMeansNoCheckAndNewOnlyObserversMissTheStart) {
  auto loop = mainloop::MainLoop::driven();
  StandardUpdaterController controller(*loop, {"/nonexistent/feed.json", "1.0", "App"}, false);
  std::vector<bool> seen;
  // Without the Initial option the observer is not told the current false; the first value it
  // hears is the rise after startUpdater().
  auto observation = controller.updater().observeCanCheckForUpdates(NSKeyValueObservingOptionNew,
                                                                    [&](bool value) { seen.push_back(value); });
  loop->runPending();
  EXPECT_FALSE(controller.updater().canCheckForUpdates());
  controller.startUpdater();
  loop->runPending();
  EXPECT_EQ(seen, std::vector<bool>{true});
}

// The running version is "1.0". "1.0.0" equals it because a missing part counts as 0, and the
// older "0.9" also counts as up to date.
TEST(SoftwareUpdater, CheckOutcomes) {
  foundation::TemporaryDirectory dir;
  struct Case {
    std::string feedText;  // empty: no feed file
    std::string feed;      // empty: the file in the directory
    Outcome outcome;
  } cases[] = {
      {R"({"version":"1.0.0"})", "", Outcome::upToDate},
      {R"({"version":"1.0.1"})", "", Outcome::updateAvailable},
      {R"({"version":"0.9"})", "", Outcome::upToDate},
      {R"({"latest":"2.0"})", "", Outcome::failed},
      {"not json", "", Outcome::failed},
      {"", "", Outcome::failed},
      {R"({"version":"9.0"})", "https://example.invalid/feed.json", Outcome::failed},
  };
  for (const auto& c : cases) {
    auto file = dir.path() / "feed.json";
    // The previous case's file must go, or the case without a feed would read it. Removing a file
    // that is not there is no error.
    std::filesystem::remove(file);
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the check reads it.
    if (!c.feedText.empty()) std::ofstream(file) << c.feedText;
    auto loop = mainloop::MainLoop::driven();
    StandardUpdaterController controller(*loop, {c.feed.empty() ? file : std::filesystem::path(c.feed), "1.0", "App"}, true);
    // This first run raises the flag; without it the check below would be ignored. The second run
    // finishes the check.
    loop->runPending();
    controller.updater().checkForUpdates();
    loop->runPending();
    // ASSERT rather than EXPECT, because the next line indexes the first entry.
    ASSERT_EQ(controller.updater().finishedChecks().size(), 1u) << c.feedText;
    EXPECT_EQ(controller.updater().finishedChecks()[0].outcome, c.outcome) << c.feedText << c.feed;
  }
}

// The cases cover 10 against 9 in a later part and 2 against 10 in the first, a missing part read
// as 0, and "2b" read as 2.
TEST(CompareVersions, NumericPartByPart) {
  EXPECT_EQ(compareVersions("1.10", "1.9"), 1);
  EXPECT_EQ(compareVersions("1.0", "1"), 0);
  EXPECT_EQ(compareVersions("1.0.0", "1.0.1"), -1);
  EXPECT_EQ(compareVersions("2", "10"), -1);
  EXPECT_EQ(compareVersions("1.2b", "1.2"), 0);
}

}  // namespace
