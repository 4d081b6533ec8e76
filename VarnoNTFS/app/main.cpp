// The menu-bar application on this machine: the volumes of the mount table,
// its windows served on the loopback address for a browser. Settings come
// from the environment (see the README); the application takes no options.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "foundation/group_container.h"
#include "fusehost/mount_record.h"
#include "host_disk_arbitration.h"
#include "identifiers.h"
#include "mounts/system_mount_table.h"
#include "platform_windows.h"
#include "ui/desktop.h"
#include "ui/server.h"
#include "varno_ntfs_app.h"
#include "view_texts.h"

namespace {

// How long the ended page waits for the browser that asked to quit.
constexpr std::chrono::milliseconds kEndedPageLinger{3000};

std::string environment(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::string(value) : fallback;
}

}  // namespace

int main() try {
  foundation::useDefaultGroupContainersRoot();  // where the FUSE host keeps them too
  mainloop::MainLoop loop;
  // The FUSE host's records tell the table the volumes' labels and whether
  // their hosts still run.
  mounts::SystemMountTable table(mounts::kSystemMountinfo, mounts::kSystemDiskLinks,
                                 std::make_shared<fusehost::HostRecords>());
  mounts::Workspace workspace(loop, table);
  notifications::UNUserNotificationCenter notificationCenter(loop);
  appkit::NSApplication application(loop);
  auto loginItem = loginitem::SMAppService::mainAppService(std::string(shared::kApplicationIdentifier));
  const std::filesystem::path bundle = environment("VARNO_APP_BUNDLE", "/Applications/VarnoNTFS.app");

  varno::VarnoNTFSApp app(varno::AppServices{
      varno::AppPlatform{loop, table, workspace, fsregistry::FSClient::shared(), varno::hostDiskArbitration(table), bundle},
      notificationCenter,
      application,
      loginItem,
      {environment("VARNO_UPDATE_FEED", (bundle / "Contents/Resources/update-feed.json").string()), VARNO_APP_VERSION,
       std::string(varno::kAppName)},
      {{varno::kShortVersionKey, VARNO_APP_VERSION}, {varno::kBundleVersionKey, VARNO_APP_BUILD}},
  });

  ui::Desktop desktop(app.body());
  desktop.set_open_url([&workspace](const std::string& url) { workspace.openURL(url); });
  varno::PlatformWindows around(desktop, app, notificationCenter, workspace, fsregistry::FSClient::shared());
  ui::Server server(desktop, [&loop](std::function<void()> task) { loop.post(std::move(task)); });
  server.start(std::atoi(environment("VARNO_UI_PORT", "0").c_str()));
  std::printf("VarnoNTFS: %s\n", server.url().c_str());
  std::fflush(stdout);

  loop.run();  // until "종료"
  server.end(std::string(varno::kAppName), std::string(varno::kQuitMessage), kEndedPageLinger);
  server.stop();
  return 0;
} catch (const std::exception& failure) {
  std::fprintf(stderr, "VarnoNTFS: %s\n", failure.what());
  return 1;
}
