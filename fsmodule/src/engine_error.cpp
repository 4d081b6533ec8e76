/*
 * Translates engine result codes into platform errors through one table and fetches the text of
 * the last failure for the log. engineError does both, logging first, while errorForEngineCode is
 * the silent translation.
 */
#include "engine_error.h"

#include <array>
#include <cerrno>

#include "fskit/errors.h"
#include "module_logger.h"
#include "ntfs_ffi.h"
#include "utf8.h"

namespace fsmodule {

namespace {

constexpr size_t kLastErrorCapacity = 160;

struct CodeMapping {
  int32_t code;
  bool fskit;  // an FSKit error code rather than a POSIX number
  int error;
};

// The last row doubles as the fallback, so new codes go above it and the array size grows with
// them.
constexpr std::array<CodeMapping, 10> kEngineCodeErrors = {{
    {NTFS_E_READ_ONLY, false, EROFS},         // ReadOnly, NotSafeToWrite
    {NTFS_E_INVALID_NAME, false, EINVAL},
    {NTFS_E_ARGUMENT, false, EINVAL},
    {NTFS_E_NO_SPACE, false, ENOSPC},
    {NTFS_E_NOT_EMPTY, false, ENOTEMPTY},
    {NTFS_E_EXISTS, false, EEXIST},
    {NTFS_E_NOT_FOUND, false, ENOENT},
    {NTFS_E_UNSUPPORTED, false, ENOTSUP},
    {NTFS_E_NOT_NTFS, true, fskit::kErrorResourceUnrecognized},
    // Corrupt, Device and every other code.
    {0, false, EIO},
}};

}  // namespace

foundation::Error errorForEngineCode(int32_t code) {
  // Starts at the fallback, so a code that matches no row becomes EIO.
  const CodeMapping* mapping = &kEngineCodeErrors.back();
  for (const auto& m : kEngineCodeErrors) {
    if (m.code == code) {
      mapping = &m;
      break;
    }
  }
  return mapping->fskit ? fskit::fskitError(mapping->error)
                        : fskit::errorForPOSIXError(mapping->error);
}

std::string lastErrorText() {
  std::array<char, kLastErrorCapacity> buffer{};
  ntfs_last_error(buffer.data(), buffer.size());
  return decodeUtf8UpToNul(std::string_view(buffer.data(), buffer.size()));
}

foundation::Error engineError(int32_t code) {
  // Not-found is an ordinary answer to a lookup, so it is returned without a log line.
  if (code != NTFS_E_NOT_FOUND) {
    const std::string text =
        code == NTFS_E_ARGUMENT ? std::string(kArgumentFaultText) : lastErrorText();
    moduleLogger().error(kEngineErrorLog, code, text);
  }
  return errorForEngineCode(code);
}

}  // namespace fsmodule
