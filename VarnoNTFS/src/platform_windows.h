// What the platform shows around the application on its screen: the
// notification centre's banners, the update framework's window, and System
// Settings' extensions pane, which opens for the pane's URL (other URLs go
// to the system's opener). Made once the application and its desktop exist;
// must end before them.
#pragma once

#include "fsregistry/extensions_pane.h"
#include "mounts/workspace.h"
#include "notifications/banner_view.h"
#include "ui/desktop.h"
#include "updates/standard_user_driver.h"
#include "varno_ntfs_app.h"

namespace varno {

class PlatformWindows {
 public:
  PlatformWindows(ui::Desktop& desktop, VarnoNTFSApp& app, notifications::UNUserNotificationCenter& center,
                  mounts::Workspace& workspace, fsregistry::FSClient& registry);
  ~PlatformWindows();
  PlatformWindows(const PlatformWindows&) = delete;
  PlatformWindows& operator=(const PlatformWindows&) = delete;

 private:
  ui::Desktop& desktop_;
  notifications::BannerView banners_;
  updates::StandardUserDriver updateWindow_;
  fsregistry::ExtensionsPane extensionsPane_;
};

}  // namespace varno
