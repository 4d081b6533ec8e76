/*
 * Turns the registration state into the menu's warning box. The switch picks the title, the
 * explanation and whether a settings button appears; the layout after it is the same for each
 * state.
 */
#include "extension_hint.h"

#include <string>

#include "interpolate.h"
#include "ui/style.h"
#include "view_texts.h"

namespace varno {

ui::Element ExtensionHint::body() const {
  using namespace ui;
  std::string title;
  std::string explanation;
  bool settingsButton = false;
  switch (state.kind()) {
    // An unknown state gets the switched-off advice, since MenuView draws the box for it only when
    // a listed volume is not ours. The enabled case just completes the switch: needsAttention is
    // false for it, so MenuView draws no box.
    case ExtensionState::Kind::unknown:
    case ExtensionState::Kind::enabled:
    case ExtensionState::Kind::disabled:
      title = kExtensionOffTitle;
      explanation = kExtensionOffText;
      settingsButton = true;
      break;
    case ExtensionState::Kind::missing:
      title = kExtensionMissingTitle;
      explanation = kExtensionMissingText;
      break;
    case ExtensionState::Kind::elsewhere:
      title = kExtensionElsewhereTitle;
      explanation = interpolate(kExtensionElsewhereText, state.path());
      break;
  }
  return vstack({
             label(std::move(title), "exclamationmark.triangle").foreground(Color::orange),
             text(std::move(explanation)).font(TextStyle::callout).wraps(),
             settingsButton ? button(std::string(kOpenExtensionSettings), openSettings) : empty(),
         })
      .alignment(Alignment::leading)
      .spacing(6)
      .padding(10)
      .max_width(infinity, Alignment::leading)
      .background({8, true, Color::orange.opacity(0.12)});
}

}  // namespace varno
