// The application's side of the shared container: reading a volume's status
// file and saving the settings. Failures are logged by the store and go no
// further.
#pragma once

#include <optional>
#include <string_view>

#include "volume_status.h"
#include "write_settings.h"

namespace varno {

// The status at the path relative to the container; none when there is no
// container, no file, or one that cannot be read or decoded.
std::optional<shared::VolumeStatus> readStatus(std::string_view relativePath);

// Replaces "write-settings.json" atomically.
void saveSettings(const shared::WriteSettings& settings);

}  // namespace varno
