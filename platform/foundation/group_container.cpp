/*
 * Finds and creates a directory per group below one process-wide root. The root is read from the
 * environment on first use and can be replaced by a call; rootMutex must be held around each use
 * of root(). Without a root, containerURL returns nothing.
 */
#include "foundation/group_container.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <system_error>

namespace foundation {

namespace {

std::mutex rootMutex;

std::optional<std::filesystem::path>& root() {
  static std::optional<std::filesystem::path> value = [] {
    const char* fromEnvironment = std::getenv(kGroupContainersEnvironment);
    std::optional<std::filesystem::path> path;
    if (fromEnvironment != nullptr && *fromEnvironment != '\0') path = fromEnvironment;
    return path;
  }();
  return value;
}

bool isPlainName(std::string_view name) {
  // A name must be one path component: "../x" would leave the root, and joining "/x" would replace
  // it.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

std::optional<std::filesystem::path> containerURL(std::string_view groupIdentifier) {
  auto base = groupContainersRoot();
  if (!base || !isPlainName(groupIdentifier)) return std::nullopt;
  auto container = *base / groupIdentifier;
  std::error_code error;
  std::filesystem::create_directories(container, error);
  if (error || !std::filesystem::is_directory(container, error)) return std::nullopt;
  return container;
}

void setGroupContainersRoot(std::optional<std::filesystem::path> newRoot) {
  std::lock_guard lock(rootMutex);
  root() = std::move(newRoot);
}

std::optional<std::filesystem::path> groupContainersRoot() {
  std::lock_guard lock(rootMutex);
  return root();
}

std::filesystem::path defaultGroupContainersRoot() {
  if (geteuid() == 0) return kSystemGroupContainersRoot;
  constexpr const char* kUnderState = "varnontfs/group-containers";
  // An empty variable counts as unset. With HOME=/home/u and no XDG_STATE_HOME, the result is
  // kUnderState below /home/u/.local/state.
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state) return std::filesystem::path(state) / kUnderState;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : "/tmp") / ".local/state" / kUnderState;
}

void useDefaultGroupContainersRoot() {
  std::lock_guard lock(rootMutex);
  // Calls root() directly, as groupContainersRoot would lock the same mutex again. A root already
  // set is kept.
  if (!root()) root() = defaultGroupContainersRoot();
}

}  // namespace foundation
