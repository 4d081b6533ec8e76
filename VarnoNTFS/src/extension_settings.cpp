/*
 * Hands the extensions pane's URL to the workspace to open.
 */
#include "extension_settings.h"

#include <string>

namespace varno {

void openExtensionSettings(mounts::Workspace& workspace) { workspace.openURL(std::string(kExtensionSettingsURL)); }

}  // namespace varno
