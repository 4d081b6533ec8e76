/*
 * Builds the application's model, notifier and updater, and describes the scenes that draw from
 * them.
 */
#include "varno_ntfs_app.h"

#include "about_view.h"
#include "menu_bar_label.h"
#include "view_texts.h"

namespace varno {

// Members are initialized in the order they are declared, so the first three read the parameter
// while it is still whole. It is then moved into services_, and menuView_ must use that member,
// not the emptied parameter.
VarnoNTFSApp::VarnoNTFSApp(AppServices services)
    : monitor(VolumeMonitor::make(services.platform)),
      notifier(Notifier::make(monitor, services.notificationCenter)),
      updater(std::make_unique<Updater>(services.platform.mainLoop, services.updates)),
      services_(std::move(services)),
      menuView_(monitor, services_.loginItem, *updater, services_.application) {}

ui::Scenes VarnoNTFSApp::body() {
  ui::Scenes scenes;
  scenes.menu_bar.title = std::string(kAppName);
  scenes.menu_bar.label = [this] { return menuBarLabel(*monitor); };
  scenes.menu_bar.content = [this](const ui::Environment& environment) { return menuView_.body(environment); };
  scenes.menu_bar.window_style = true;
  scenes.windows.push_back(ui::Window{std::string(kAboutTitle), std::string(kAboutWindowID),
                                      [this](const ui::Environment&) { return AboutView{services_.infoDictionary}.body(); },
                                      true});
  return scenes;
}

}  // namespace varno
