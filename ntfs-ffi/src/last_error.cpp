#include "last_error.h"

#include <array>
#include <new>

namespace ntfs_ffi {

namespace {

// Indexed by ntfs_core::ErrorKind.
constexpr std::array<int32_t, 11> kCodes = {
    -2,   // NotNtfs
    -3,   // Corrupt
    -4,   // Unsupported
    -6,   // Device
    -5,   // NotFound
    -7,   // Exists
    -10,  // InvalidName
    -8,   // NotEmpty
    -9,   // NoSpace
    -11,  // ReadOnly
    -11,  // NotSafeToWrite
};

}  // namespace

thread_local std::string LAST_ERROR;

int32_t error_code(const ntfs_core::Error& error) {
  const auto index = static_cast<size_t>(error.kind());
  // A kind outside the table would be a broken invariant; Corrupt is the
  // least misleading answer.
  return index < kCodes.size() ? kCodes[index] : kCodes[1];
}

void set_last_error(const ntfs_core::Error& error) {
  try {
    LAST_ERROR = error.text();
  } catch (const std::bad_alloc&) {
    // Kind names fit the string's inline buffer, so this cannot allocate.
    LAST_ERROR.assign(ntfs_core::kind_name(error.kind()));
  }
}

int32_t failure(const ntfs_core::Error& error) {
  set_last_error(error);
  return error_code(error);
}

}  // namespace ntfs_ffi
