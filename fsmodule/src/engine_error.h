// Engine result codes as platform errors, and the engine's last-error text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/error.h"

namespace fsmodule {

// The one mapping of engine codes to errors: POSIX numbers (through FSKit's
// conversion) and FSKit's own error for a volume that is not NTFS.
foundation::Error errorForEngineCode(int32_t code);

// The calling thread's last-error text: read through a zeroed 160-byte
// buffer, up to the first NUL, invalid UTF-8 replaced. Read it on the thread
// that made the failing call, right after the call.
std::string lastErrorText();

inline constexpr std::string_view kEngineErrorLog = "engine error %d: %{public}s";
// An argument fault leaves the last-error text as an earlier failure set it,
// so that text is not logged for it.
inline constexpr std::string_view kArgumentFaultText = "argument fault";

// Logs the failure (except a plain not-found) at error level and returns its
// platform error.
foundation::Error engineError(int32_t code);

}  // namespace fsmodule
