// The application's activation and termination.
#include <gtest/gtest.h>

#include "appkit/application.h"

namespace {

TEST(NSApplication, ComesToTheFrontOnlyWhenIgnoringOtherApps) {
  auto loop = mainloop::MainLoop::driven();
  appkit::NSApplication app(*loop);
  EXPECT_FALSE(app.isActive());
  // Asked while still in the background, so a call that wrongly activated would show.
  app.activateIgnoringOtherApps(false);
  EXPECT_FALSE(app.isActive());
  app.activateIgnoringOtherApps(true);
  EXPECT_TRUE(app.isActive());
  app.resignActive();
  EXPECT_FALSE(app.isActive());
}

TEST(NSApplication, TerminateEndsTheMainLoop) {
  mainloop::MainLoop loop;
  appkit::NSApplication app(loop);
  // Posted before run(), so the quit comes from a task of the loop itself. If terminate() did not
  // quit the loop, the test would hang.
  loop.post([&] { app.terminate(); });
  loop.run();  // returns once terminated
  EXPECT_TRUE(app.terminated());
}

}  // namespace
