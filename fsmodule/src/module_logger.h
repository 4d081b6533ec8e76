// The module's logger: subsystem = the application identifier, category
// "fsmodule". Every log line of the module goes to it, arguments public.
#pragma once

#include <string_view>

#include "oslog/logger.h"

namespace fsmodule {

inline constexpr std::string_view kModuleLogCategory = "fsmodule";

const oslog::Logger& moduleLogger();

}  // namespace fsmodule
