/*
 * Puts the platform's own windows on the application's desktop and connects them through
 * callbacks. The desktop draws the banners from here, the update driver opens and closes its
 * window by id, and the workspace's URL opener is wrapped.
 */
#include "platform_windows.h"

#include "view_texts.h"

namespace varno {

PlatformWindows::PlatformWindows(ui::Desktop& desktop, VarnoNTFSApp& app,
                                 notifications::UNUserNotificationCenter& center, mounts::Workspace& workspace,
                                 fsregistry::FSClient& registry)
    : desktop_(desktop),
      banners_(center, std::string(kAppName)),
      updateWindow_(app.updater->updater()),
      extensionsPane_(registry) {
  desktop_.set_banners([this] { return banners_.body(); });
  desktop_.add_window(updateWindow_.window());
  updateWindow_.setPresenter([this](bool shown) {
    const std::string id(updates::kUpdateWindowID);
    shown ? desktop_.open_window(id) : desktop_.close_window(id);
  });
  desktop_.add_window(extensionsPane_.window());
  // Only the exact pane URL is caught; the system's opener is fetched once and kept in the
  // callback for the rest.
  workspace.setURLOpener([this, system = mounts::Workspace::systemURLOpener()](const std::string& url) {
    if (url != fsregistry::kExtensionsPaneURL) return system(url);
    desktop_.open_window(std::string(fsregistry::kExtensionsPaneWindowID));
    return true;
  });
}

// The desktop outlives this object and its callback reads banners_, so it is cleared before that
// member goes.
PlatformWindows::~PlatformWindows() { desktop_.set_banners(nullptr); }

}  // namespace varno
