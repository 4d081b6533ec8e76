// Opening the settings pane where the user switches the module on.
#pragma once

#include <string_view>

#include "fsregistry/extensions_pane.h"
#include "mounts/workspace.h"

namespace varno {

// The login-items-and-extensions pane, at its extensions section: the
// platform's URL for it.
inline constexpr std::string_view kExtensionSettingsURL = fsregistry::kExtensionsPaneURL;

// Has the workspace open the pane; the outcome is not looked at.
void openExtensionSettings(mounts::Workspace& workspace);

}  // namespace varno
