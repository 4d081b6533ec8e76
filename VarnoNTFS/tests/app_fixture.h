// The whole application over fake platform pieces: the monitor's fixture
// plus a notification centre, the running application, a login item in a
// temporary autostart directory, an updater with a local feed, and the
// desktop that draws the application's scenes.
#pragma once

#include <fstream>
#include <memory>

#include "monitor_fixture.h"
#include "ui/desktop.h"
#include "ui/text_renderer.h"
#include "varno_ntfs_app.h"

namespace varno::testing {

inline constexpr const char* kUuidA = "5652E54F-4E54-4653-0000-00000000000A";
inline constexpr const char* kUuidB = "5652E54F-4E54-4653-0000-00000000000B";
inline constexpr const char* kUuidC = "5652E54F-4E54-4653-0000-00000000000C";

class AppFixture : public MonitorFixture {
 protected:
  AppFixture() { std::ofstream(root_.path() / "feed.json") << R"({"version":"1.0.0"})"; }
  ~AppFixture() override {
    if (monitor) settle();  // DiskArbitration's requests still running
    desktop.reset();
    monitor.reset();
    app.reset();
  }

  // Starts the application and draws its scenes; the menu window is closed.
  VarnoNTFSApp& launch() {
    app = std::make_unique<VarnoNTFSApp>(AppServices{
        platform(), center, application, loginItem, {root_.path() / "feed.json", "1.0.0", "VarnoNTFS"}, info});
    monitor = app->monitor;
    desktop = std::make_unique<ui::Desktop>(app->body());
    desktop->set_open_url([this](const std::string& url) { openedURLs.push_back(url); });
    workspace->setURLOpener([this](const std::string& url) {
      openedURLs.push_back(url);
      return true;
    });
    loop->runPending();
    return *app;
  }
  // The menu window's content, drawn now.
  std::string menuOutline() { return ui::outline(desktop->menu()); }

  notifications::UNUserNotificationCenter center{*loop};
  appkit::NSApplication application{*loop};
  loginitem::SMAppService loginItem{root_.path() / "autostart", "com.varnontfs.VarnoNTFS", "/usr/bin/VarnoNTFS"};
  nlohmann::json info = {{"CFBundleShortVersionString", "1.2.3"}, {"CFBundleVersion", "45"}};
  std::vector<std::string> openedURLs;
  std::unique_ptr<VarnoNTFSApp> app;
  std::unique_ptr<ui::Desktop> desktop;
};

}  // namespace varno::testing
