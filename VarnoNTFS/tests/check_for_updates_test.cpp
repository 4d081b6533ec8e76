// The update check: the button follows the updater's can-check flag, and a
// check brings the application to the front first.
#include <gtest/gtest.h>

#include <fstream>

#include "check_for_updates_button.h"
#include "foundation/temporary_directory.h"

namespace varno::testing {
namespace {

class CheckForUpdates : public ::testing::Test {
 protected:
  CheckForUpdates() { std::ofstream(dir.path() / "feed.json") << R"({"version":"1.1.0"})"; }

  foundation::TemporaryDirectory dir;
  std::unique_ptr<mainloop::MainLoop> loop = mainloop::MainLoop::driven();
  appkit::NSApplication application{*loop};
};

TEST_F(CheckForUpdates, TheButtonIsEnabledOnlyWhileACheckCanStart) {
  Updater updater(*loop, {dir.path() / "feed.json", "1.0.0"});
  EXPECT_TRUE(updater.updater().started());  // started at once
  CheckForUpdatesButton button(updater, application);

  // Drawn as a view is: redrawn when what it read changes.
  int redraws = 0;
  ui::Subscription subscription;
  auto draw = [&] {
    ui::Tracking reads;
    ui::Element element = button.body();
    subscription = std::move(reads).subscribe([&] { ++redraws; });
    return element;
  };
  ui::Element drawn = draw();
  EXPECT_EQ(drawn.title, "업데이트 확인…");
  EXPECT_TRUE(drawn.is_disabled);  // before the framework reports anything

  loop->runPending();
  EXPECT_EQ(redraws, 1);
  EXPECT_FALSE(draw().is_disabled);

  drawn = draw();
  drawn.action();  // pressed
  EXPECT_EQ(redraws, 2);
  EXPECT_TRUE(draw().is_disabled);  // while the check runs
  loop->runPending();
  EXPECT_FALSE(draw().is_disabled);
  EXPECT_EQ(updater.updater().finishedChecks(),
            (std::vector<updates::UpdateCheck>{{updates::UpdateCheck::Outcome::updateAvailable, "1.1.0", ""}}));
}

TEST_F(CheckForUpdates, CheckNowBringsTheApplicationForwardBeforeTheCheckStarts) {
  Updater updater(*loop, {dir.path() / "feed.json", "1.1.0"});
  CheckForUpdatesButton button(updater, application);
  loop->runPending();
  std::vector<bool> activeWhenTheFlagDropped;
  auto observation = updater.updater().observeCanCheckForUpdates(updates::NSKeyValueObservingOptionNew, [&](bool can) {
    if (!can) activeWhenTheFlagDropped.push_back(application.isActive());
  });
  application.resignActive();  // another application is in front
  button.checkNow();
  EXPECT_EQ(activeWhenTheFlagDropped, std::vector<bool>{true});
  EXPECT_EQ(updater.updater().checksStarted(), 1);
}

TEST_F(CheckForUpdates, TheModelStopsObservingWhenItGoes) {
  Updater updater(*loop, {dir.path() / "feed.json", "1.0.0"});
  {
    CheckForUpdatesModel model(updater.updater());
    EXPECT_FALSE(model.canCheck.get());
    loop->runPending();
    EXPECT_TRUE(model.canCheck.get());
  }
  updater.updater().checkForUpdates();  // would reach a destroyed model if it still observed
  loop->runPending();
  EXPECT_EQ(updater.updater().checksStarted(), 1);
}

}  // namespace
}  // namespace varno::testing
