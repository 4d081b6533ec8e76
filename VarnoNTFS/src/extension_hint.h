// The warning box of the menu window about the module's registration: what
// is wrong and what to do, with a button to the settings pane when switching
// the module on there is the remedy.
#pragma once

#include <functional>

#include "extension_state.h"
#include "ui/element.h"

namespace varno {

struct ExtensionHint {
  ExtensionState state;
  std::function<void()> openSettings;  // the settings button's action

  ui::Element body() const;
};

}  // namespace varno
