/*
 * Turns paths relative to the group container into file reads and writes, and logs what goes
 * wrong. Both readDocument and writeDocument go through locate first, so a path that is refused
 * there never reaches the file system. The bytes read are decoded by the caller, while a document
 * to write arrives as the result of its encoding, which may itself be an error.
 */
#include "shared_store.h"

#include <string>

#include "foundation/group_container.h"
#include "identifiers.h"

namespace shared {

namespace {

constexpr std::string_view kStatusDirectory = "status/";
constexpr std::string_view kStatusExtension = ".json";
constexpr std::string_view kOutsideContainer = "the path does not stay inside the container";

// Judges the path by its parts alone, without looking at the disk. Any ".." is refused, so
// "status/../x.json" fails although it would end inside the container.
bool staysInside(const std::filesystem::path& relative) {
  if (relative.empty() || relative.is_absolute()) return false;
  for (const auto& part : relative) {
    if (part == "..") return false;
  }
  return true;
}

}  // namespace

const oslog::Logger& sharedLogger() {
  static const oslog::Logger logger{std::string(kApplicationIdentifier),
                                    std::string(kSharedLogCategory)};
  return logger;
}

std::optional<std::filesystem::path> groupContainerURL() {
  return foundation::containerURL(kAppGroupIdentifier);
}

std::string statusPath(const foundation::UUID& uuid) {
  return std::string(kStatusDirectory) + uuid.uuidString() + std::string(kStatusExtension);
}

namespace store {

std::optional<std::filesystem::path> locate(std::string_view relativePath, std::string_view action) {
  auto container = groupContainerURL();
  if (!container) {
    sharedLogger().error(kNoGroupContainer);
    return std::nullopt;
  }
  std::filesystem::path relative(relativePath);
  if (!staysInside(relative)) {
    sharedLogger().error(action, relativePath, kOutsideContainer);
    return std::nullopt;
  }
  return *container / relative;
}

std::optional<foundation::Data> readDocument(std::string_view relativePath) {
  auto path = locate(relativePath, kCannotRead);
  if (!path) return std::nullopt;
  auto bytes = foundation::readFile(*path);
  if (!bytes) {
    // A missing file is an ordinary state, such as settings not yet saved, so it leaves no log
    // line.
    if (!bytes.error().isFileReadNoSuchFile()) logReadFailure(relativePath, bytes.error());
    return std::nullopt;
  }
  return std::move(*bytes);
}

void logReadFailure(std::string_view relativePath, const foundation::Error& error) {
  sharedLogger().error(kCannotRead, relativePath, error.localizedDescription());
}

void writeDocument(std::string_view relativePath, const foundation::Result<std::string>& document) {
  auto path = locate(relativePath, kCannotWrite);
  if (!path) return;
  // Each step runs only if the one before succeeded, so one log call below covers all three
  // failures. A failed encoding stops before the write and leaves the old file as it was.
  auto written = foundation::createDirectories(path->parent_path()).and_then([&] {
    if (!document) return foundation::Status(foundation::failure(document.error()));
    auto bytes = std::span(reinterpret_cast<const uint8_t*>(document->data()), document->size());
    return foundation::writeFileAtomically(*path, bytes);
  });
  if (!written) sharedLogger().error(kCannotWrite, relativePath, written.error().localizedDescription());
}

}  // namespace store

}  // namespace shared
