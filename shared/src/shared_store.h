// The files through which the two programs talk, in their shared group
// container: "write-settings.json" (the application writes it, both read it)
// and "status/<volume UUID>.json" (the module writes one per volume, the
// application reads them).
//
// Reads return nothing when there is no container, no file, or a file that
// cannot be read or decoded; all but the missing file are logged to
// sharedLogger(). Writes create missing
// directories and replace the file atomically, so a reader always sees a whole
// old or new document; failures are logged and go no further. Usable from any
// thread; nothing is kept between calls but the logger.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/files.h"
#include "foundation/uuid.h"
#include "json_forms.h"
#include "oslog/logger.h"
#include "volume_status.h"
#include "write_settings.h"

namespace shared {

inline constexpr std::string_view kSharedLogCategory = "shared";
inline constexpr std::string_view kNoGroupContainer = "no group container";
inline constexpr std::string_view kCannotRead = "cannot read %{public}s: %{public}s";
inline constexpr std::string_view kCannotWrite = "cannot write %{public}s: %{public}s";

// The store's logger: subsystem = the application identifier, category
// "shared"; made on first use.
const oslog::Logger& sharedLogger();

// The shared container of the application group; absent when the process has
// none.
std::optional<std::filesystem::path> groupContainerURL();

// "status/" + the volume UUID string + ".json".
std::string statusPath(const foundation::UUID& uuid);

namespace store {

// The container path of a relative path, or nothing (logged) when there is no
// container or the path would leave it.
std::optional<std::filesystem::path> locate(std::string_view relativePath, std::string_view action);
// The file's bytes, or nothing: silently for a missing file, else logged.
std::optional<foundation::Data> readDocument(std::string_view relativePath);
void logReadFailure(std::string_view relativePath, const foundation::Error& error);
void writeDocument(std::string_view relativePath, const foundation::Result<std::string>& document);

}  // namespace store

// The record stored at the path relative to the container, or nothing.
template <JsonRecord Record>
std::optional<Record> readRecord(std::string_view relativePath) {
  auto bytes = store::readDocument(relativePath);
  if (!bytes) return std::nullopt;
  auto record = decodeJson<Record>(*bytes);
  if (!record) {
    store::logReadFailure(relativePath, record.error());
    return std::nullopt;
  }
  return std::move(*record);
}

// Stores the record at the path relative to the container.
template <JsonRecord Record>
void writeRecord(const Record& record, std::string_view relativePath) {
  store::writeDocument(relativePath, encodeJson(record));
}

// The settings; the caller substitutes WriteSettings{} when nothing comes back.
inline std::optional<WriteSettings> readWriteSettings(std::string_view relativePath) {
  return readRecord<WriteSettings>(relativePath);
}

inline void writeStatus(const VolumeStatus& status, const foundation::UUID& uuid) {
  writeRecord(status, statusPath(uuid));
}

}  // namespace shared
