// The application: its model, the notifier and the updater, made at launch
// in that order, and its scenes: the menu-bar item with the menu window, and
// the About window.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "app_platform.h"
#include "appkit/application.h"
#include "loginitem/sm_app_service.h"
#include "menu_view.h"
#include "notifications/user_notification_center.h"
#include "notifier.h"
#include "ui/scene.h"
#include "updater.h"
#include "volume_monitor.h"

namespace varno {

// Everything of the platform the application uses; all of it outlives the
// application.
struct AppServices {
  AppPlatform platform;
  notifications::UNUserNotificationCenter& notificationCenter;
  appkit::NSApplication& application;
  loginitem::SMAppService& loginItem;
  updates::SoftwareUpdater::Configuration updates;
  nlohmann::json infoDictionary;  // the application bundle's (version keys)
};

class VarnoNTFSApp {
 public:
  explicit VarnoNTFSApp(AppServices services);
  VarnoNTFSApp(const VarnoNTFSApp&) = delete;
  VarnoNTFSApp& operator=(const VarnoNTFSApp&) = delete;

  // The menu-bar item (its window drops down from it) and the About window,
  // sized to its content. Both draw from this application, which outlives
  // the scenes.
  ui::Scenes body();

  const std::shared_ptr<VolumeMonitor> monitor;
  const std::shared_ptr<Notifier> notifier;
  const std::unique_ptr<Updater> updater;
  MenuView& menuView() { return menuView_; }

 private:
  AppServices services_;
  MenuView menuView_;
};

}  // namespace varno
