/*
 * Draws the registry's contents as a window and writes a flipped switch back to the registry. Each
 * drawing asks for the modules anew, so the pane keeps no list of its own. A switch goes through
 * setEnabled, which installs the changed entry, records or clears the failure text and moves
 * changes_ on, so that the next drawing shows the outcome. The window's closure holds the pane,
 * and the pane holds the registry by reference, so each must outlive its user.
 */
#include "fsregistry/extensions_pane.h"

#include "ui/element.h"
#include "ui/style.h"

namespace fsregistry {

namespace {

// Replaces the first %@ alone, so a %@ inside the value stays as text; a format without one comes
// back unchanged.
std::string fill(std::string_view format, std::string_view value) {
  std::string out(format);
  if (auto at = out.find("%@"); at != std::string::npos) out.replace(at, 2, value);
  return out;
}

}  // namespace

ExtensionsPane::ExtensionsPane(FSClient& registry) : registry_(registry) {}

ui::Window ExtensionsPane::window() {
  return ui::Window{std::string(kExtensionsPaneTitle), std::string(kExtensionsPaneWindowID),
                    [this](const ui::Environment&) { return body(); }, true};
}

void ExtensionsPane::setEnabled(const FSModuleIdentity& module, bool enabled) {
  FSModuleIdentity changed = module;
  changed.isEnabled = enabled;
  auto installed = registry_.install(changed);
  // A success clears the text that an earlier failure left.
  lastFailure_ = installed ? "" : installed.error().localizedDescription();
  // Moves on after a failed install too, since lastFailure_ then has text to show.
  changes_.modify([](uint64_t& n) { ++n; });
}

ui::Element ExtensionsPane::body() {
  using namespace ui;
  (void)changes_.get();
  std::vector<Element> items{
      text(std::string(kFileSystemExtensions)).font(TextStyle::headline),
      text(fill(kRegistryPlace, registry_.registry().string())).font(TextStyle::caption).foreground(Color::secondary).wraps(),
  };
  auto modules = registry_.installedExtensions();
  if (!modules) {
    items.push_back(text(fill(kRegistryUnreadable, modules.error().localizedDescription()))
                        .font(TextStyle::callout)
                        .foreground(Color::orange)
                        .wraps());
  } else if (modules->empty()) {
    items.push_back(text(std::string(kNoModules)).font(TextStyle::callout).foreground(Color::secondary));
  } else {
    for (const auto& module : *modules) {
      // The switch's closure copies the module, since the listing it comes from is gone once the
      // body returns.
      items.push_back(vstack({
                                 toggle(module.bundleIdentifier, module.isEnabled,
                                        [this, module](bool on) { setEnabled(module, on); }),
                                 text(fill(kModulePlace, module.url.string()))
                                     .font(TextStyle::caption)
                                     .foreground(Color::secondary)
                                     .wraps(),
                             })
                          .alignment(Alignment::leading)
                          .spacing(4)
                          .padding(10)
                          .max_width(infinity, Alignment::leading)
                          .background({8, true, Color::quaternary.opacity(0.5)}));
    }
  }
  if (!lastFailure_.empty()) {
    items.push_back(text(lastFailure_).font(TextStyle::callout).foreground(Color::orange).wraps());
  }
  return vstack(std::move(items)).alignment(Alignment::leading).spacing(10).padding(20).width(420);
}

}  // namespace fsregistry
