// The identifiers both programs are built with: the application's identifier
// (the subsystem of every log line) and the application group whose container
// the two programs share (the signing team's identifier, ".", the application
// identifier). Both are build settings.
#pragma once

#include <string_view>

#ifndef VARNO_APP_IDENTIFIER
#error "VARNO_APP_IDENTIFIER must be defined by the build"
#endif
#ifndef VARNO_APP_GROUP_IDENTIFIER
#error "VARNO_APP_GROUP_IDENTIFIER must be defined by the build"
#endif

namespace shared {

inline constexpr std::string_view kApplicationIdentifier = VARNO_APP_IDENTIFIER;
inline constexpr std::string_view kAppGroupIdentifier = VARNO_APP_GROUP_IDENTIFIER;

}  // namespace shared
