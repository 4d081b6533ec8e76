// The application's log channel and its texts.
#pragma once

#include <string_view>

#include "oslog/logger.h"

namespace varno {

inline constexpr std::string_view kAppLogCategory = "app";

// The public marker keeps a value readable in the unified log, which otherwise redacts strings.
// Filled with the query error's description, just before the state falls back to unknown.
inline constexpr std::string_view kCannotAskForModules = "cannot ask FSKit for modules: %{public}s";
// Filled with ExtensionState::text(), and logged only when the new state differs from the stored
// one.
inline constexpr std::string_view kExtensionStateChanged = "extension state: %{public}s";
inline constexpr std::string_view kGrantedWritesOnce = "granted writes once to %{public}s";
inline constexpr std::string_view kRequestedRepair = "requested repair of %{public}s";
// Takes two values, matched to the placeholders by position.
inline constexpr std::string_view kRemountFinished = "remount of %{public}s finished: %{public}s";
inline constexpr std::string_view kRemountAlreadyRunning = "remount of %{public}s still running, not started again";
inline constexpr std::string_view kRepairFinishedRemounting = "repair of %{public}s finished, remounting";
inline constexpr std::string_view kEjectFailedLog = "eject of %{public}s failed: %{public}s";

// Subsystem = the application identifier, category "app"; made on first use.
const oslog::Logger& appLogger();

}  // namespace varno
