// The menu window: the volumes with their controls, the registration
// warning, the global toggles and the application's buttons. It rescans each
// time it is shown and redraws on every change of what it reads.
#pragma once

#include <functional>
#include <memory>

#include "about_view.h"
#include "appkit/application.h"
#include "check_for_updates_button.h"
#include "launch_at_login.h"
#include "ui/element.h"
#include "ui/observable.h"
#include "ui/scene.h"
#include "volume_monitor.h"

namespace varno {

class MenuView : public ui::Observable {
 public:
  // Reads the login item's registration once, for the toggle's first state.
  MenuView(std::shared_ptr<VolumeMonitor> monitor, loginitem::SMAppService& loginItem, Updater& updater,
           appkit::NSApplication& application);
  MenuView(const MenuView&) = delete;
  MenuView& operator=(const MenuView&) = delete;

  ui::Element body(const ui::Environment& environment);

  // The login toggle was set: registers or unregisters, and shows the
  // registration's actual state when that fails.
  void launchAtLoginChanged(bool value);

  const std::shared_ptr<VolumeMonitor> monitor;
  ui::Property<bool> launchAtLogin{*this, "launchAtLogin"};

 private:
  std::function<void()> openSettings() const;
  ui::Element bottomRow() const;

  LaunchAtLogin loginItem_;
  CheckForUpdatesButton checkForUpdates_;
  appkit::NSApplication& application_;
};

}  // namespace varno
