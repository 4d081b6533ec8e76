/*
 * Chooses the menu-bar icon from the monitor's state, testing for the warning before looking at
 * the volumes.
 */
#include "menu_bar_label.h"

#include <algorithm>

#include "ui/style.h"
#include "ui/symbols.h"

namespace varno {

namespace {

constexpr const char* kWarningSymbol = "externaldrive.badge.exclamationmark";

}  // namespace

const ui::Element& warningIcon() {
  // Built on the first call and then shared, so the symbol is looked up once. Template rendering
  // is off because a template image would lose its red to the menu bar's single tint.
  static const ui::Element icon = ui::has_symbol(kWarningSymbol)
                                      ? ui::image(kWarningSymbol)
                                            .palette({ui::Color::red, ui::Color::primary})
                                            .font(ui::Font::system(15))
                                            .weight(ui::Weight::regular)
                                            .template_rendering(false)
                                      : ui::empty();
  return icon;
}

ui::Element menuBarLabel(const VolumeMonitor& monitor) {
  if (monitor.needsAttention()) return warningIcon();
  const auto& volumes = monitor.volumes.get();
  // A volume that is not ours does not count even when writable, and an empty list gives the
  // outlined drive.
  bool writable = std::any_of(volumes.begin(), volumes.end(),
                              [](const MountedVolume& volume) { return volume.ours && !volume.readOnly; });
  return ui::image(writable ? "externaldrive.fill" : "externaldrive");
}

}  // namespace varno
