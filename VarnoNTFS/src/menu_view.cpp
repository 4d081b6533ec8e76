/*
 * Draws the menu window from the monitor's state and passes the user's actions on. Each call of
 * body builds the whole column anew from the current warning, volumes, last error and settings,
 * while the login item and the update button are members that persist between draws. Showing the
 * window triggers a refresh of the monitor, whose properties the next draw reads.
 */
#include "menu_view.h"

#include "extension_hint.h"
#include "extension_settings.h"
#include "ui/style.h"
#include "view_texts.h"
#include "volume_row.h"

namespace varno {

using namespace ui;

MenuView::MenuView(std::shared_ptr<VolumeMonitor> monitor, loginitem::SMAppService& loginItem, Updater& updater,
                   appkit::NSApplication& application)
    : monitor(std::move(monitor)), loginItem_(loginItem), checkForUpdates_(updater, application),
      application_(application) {
  // Set here and not in the member's initialiser, because loginItem_ is declared after
  // launchAtLogin and does not exist yet when that is built.
  launchAtLogin.set(loginItem_.launchAtLogin());
}

// The property takes the requested value first and the login item's state afterwards: if
// registering fails while the item is off, it goes to true and then back to false.
void MenuView::launchAtLoginChanged(bool value) {
  launchAtLogin.set(value);
  loginItem_.launchAtLoginChanged(value);
  launchAtLogin.set(loginItem_.launchAtLogin());
}

Element MenuView::body(const Environment& environment) {
  std::vector<Element> items;
  items.push_back(text(std::string(kAppName)).font(TextStyle::headline));
  if (monitor->needsAttention()) items.push_back(ExtensionHint{monitor->extensionState.get(), openSettings()}.body());
  const auto& volumes = monitor->volumes.get();
  if (volumes.empty()) items.push_back(text(std::string(kNoVolumes)).foreground(Color::secondary));
  if (!volumes.empty()) {
    // The rows scroll when there are more than the screen's height holds;
    // the rest of the menu stays in view.
    std::vector<Element> rows;
    for (const auto& volume : volumes) rows.push_back(VolumeRow{volume, monitor}.body());
    items.push_back(scroll(vstack(std::move(rows)).alignment(Alignment::leading).spacing(12)));
  }
  if (const auto& error = monitor->lastError.get()) {
    items.push_back(label(*error, "exclamationmark.triangle").font(TextStyle::callout).foreground(Color::orange).wraps());
  }
  items.push_back(divider());
  items.push_back(toggle(std::string(kWriteAllToggle), monitor->settings.get().writeAll,
                         [monitor = monitor](bool value) { monitor->setWriteAll(value); }));
  // This handler captures the view itself, unlike the one above, which holds the monitor. The view
  // must therefore outlive the elements it has drawn.
  items.push_back(toggle(std::string(kLaunchAtLoginToggle), launchAtLogin.get(),
                         [this](bool value) { launchAtLoginChanged(value); }));
  items.push_back(divider());
  items.push_back(hstack({
                             AboutButton{environment, application_}.body(),
                             checkForUpdates_.body(),
                             spacer(),
                         })
                      .alignment(Alignment::center)
                      .spacing(16)
                      .button_style(ButtonStyle::link)
                      .font(TextStyle::callout));
  items.push_back(bottomRow());
  return vstack(std::move(items))
      .alignment(Alignment::leading)
      .spacing(12)
      .padding(16)
      .width(380)
      .on_appear([monitor = monitor] { monitor->refresh(std::nullopt); });
}

// The closure shares ownership of the monitor, so it does not depend on the view, and it fetches
// the workspace only when the button is pressed.
std::function<void()> MenuView::openSettings() const {
  return [monitor = monitor] { openExtensionSettings(monitor->platform().workspace); };
}

Element MenuView::bottomRow() const {
  // While the warning is up its box carries the settings button if one helps, so this place stays
  // empty and the button never appears twice. For a missing module or one elsewhere, neither place
  // shows it.
  return hstack({
                    monitor->needsAttention() ? empty() : button(std::string(kOpenExtensionSettings), openSettings()),
                    spacer(),
                    button(std::string(kQuit), [&application = application_] { application.terminate(); }),
                })
      .alignment(Alignment::center);
}

}  // namespace varno
