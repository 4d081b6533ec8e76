// Application-group containers: a directory shared by the programs of one
// group. They live under one root directory, one subdirectory per group
// identifier. The root is read from VARNO_GROUP_CONTAINERS at start and may be
// replaced (tests, hosts); without a root, no process has a container.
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

}  // namespace foundation
