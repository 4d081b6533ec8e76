// The start-at-login toggle and the extensions settings pane.
#include <gtest/gtest.h>

#include <fstream>

#include "extension_settings.h"
#include "foundation/temporary_directory.h"
#include "launch_at_login.h"
#include "mounts/fake_mount_table.h"

namespace varno {
namespace {

using loginitem::SMAppService;

// The toggle's value is checked against the service's own status after each change, so it has to
// reach the service and not just remember what was asked.
TEST(LaunchAtLogin, MirrorsTheRegistrationAndReturnsToItWhenAChangeFails) {
  foundation::TemporaryDirectory dir;
  SMAppService service(dir.path() / "autostart", "app", "/bin/app");
  ASSERT_TRUE(service.registerService());
  LaunchAtLogin toggle(service);
  EXPECT_TRUE(toggle.launchAtLogin());  // read when made

  toggle.launchAtLoginChanged(false);
  EXPECT_FALSE(toggle.launchAtLogin());
  EXPECT_EQ(service.status(), SMAppService::Status::notRegistered);
  toggle.launchAtLoginChanged(true);
  EXPECT_TRUE(toggle.launchAtLogin());
  EXPECT_EQ(service.status(), SMAppService::Status::enabled);

  // Registration fails: the toggle flips back to off.
  std::filesystem::remove_all(dir.path() / "autostart");
  // A plain file now takes the directory's path, so registering cannot put an entry below it. The
  // new toggle starts at false because the earlier entry went with the directory; asking for true
  // must leave it there.
  std::ofstream(dir.path() / "autostart") << "in the way";
  LaunchAtLogin off(service);
  EXPECT_FALSE(off.launchAtLogin());
  off.launchAtLoginChanged(true);
  EXPECT_FALSE(off.launchAtLogin());
}

// Asks for off when the toggle is already off: the failed call must not turn it on.
TEST(LaunchAtLogin, AFailedUnregistrationShowsTheActualState) {
  foundation::TemporaryDirectory dir;
  SMAppService service(dir.path(), "app", "/bin/app");
  LaunchAtLogin toggle(service);
  toggle.launchAtLoginChanged(false);  // nothing registered: the call fails
  EXPECT_FALSE(toggle.launchAtLogin());
}

TEST(ExtensionSettings, OpensThePaneThroughTheWorkspace) {
  auto loop = mainloop::MainLoop::driven();
  mounts::FakeMountTable table;
  mounts::Workspace workspace(*loop, table);
  std::vector<std::string> opened;
  workspace.setURLOpener([&](const std::string& url) {
    opened.push_back(url);
    return false;  // not looked at
  });
  openExtensionSettings(workspace);
  // Comparing with a one-element list checks the address and also that it was opened exactly once.
  EXPECT_EQ(opened, std::vector<std::string>{std::string(kExtensionSettingsURL)});
}

}  // namespace
}  // namespace varno
