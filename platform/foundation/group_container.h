// Application-group containers: a directory shared by the programs of one
// group. They live under one root directory, one subdirectory per group
// identifier. The root is read from VARNO_GROUP_CONTAINERS at start and may be
// replaced (tests, hosts); without a root, no process has a container. The
// programs that share containers (the application and the FUSE host) fall
// back to one default root, so that both find the same files.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace foundation {

inline constexpr const char* kGroupContainersEnvironment = "VARNO_GROUP_CONTAINERS";

// The group's container directory, created on first ask as the platform does;
// absent without a root, for an identifier that is not a plain name, or when
// the directory cannot be made.
std::optional<std::filesystem::path> containerURL(std::string_view groupIdentifier);

void setGroupContainersRoot(std::optional<std::filesystem::path> root);
std::optional<std::filesystem::path> groupContainersRoot();

// The default root: kSystemGroupContainersRoot for root, else
// $XDG_STATE_HOME/varnontfs/group-containers (~/.local/state/... without it).
inline constexpr const char* kSystemGroupContainersRoot = "/var/lib/varnontfs/group-containers";
std::filesystem::path defaultGroupContainersRoot();
// At a program's start: the default root unless the environment named one.
void useDefaultGroupContainersRoot();

}  // namespace foundation
