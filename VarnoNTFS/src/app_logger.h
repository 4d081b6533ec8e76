// The application's log channel and its texts.
#pragma once

#include <string_view>

#include "oslog/logger.h"

namespace varno {

inline constexpr std::string_view kAppLogCategory = "app";

inline constexpr std::string_view kCannotAskForModules = "cannot ask FSKit for modules: %{public}s";
inline constexpr std::string_view kExtensionStateChanged = "extension state: %{public}s";

// Subsystem = the application identifier, category "app"; made on first use.
const oslog::Logger& appLogger();

}  // namespace varno
