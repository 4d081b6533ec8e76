// Opening the settings pane where the user switches the module on.
#pragma once

#include <string_view>

#include "mounts/workspace.h"

namespace varno {

// The login-items-and-extensions pane, at its extensions section.
inline constexpr std::string_view kExtensionSettingsURL =
    "x-apple.systempreferences:com.apple.LoginItems-Settings.extension";

// Has the workspace open the pane; the outcome is not looked at.
void openExtensionSettings(mounts::Workspace& workspace);

}  // namespace varno
