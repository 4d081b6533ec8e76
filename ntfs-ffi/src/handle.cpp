/*
 * Forwards the engine's device calls to the caller's C functions, passing the context first, and
 * answers itself where a write or flush function is absent.
 */
#include "handle.h"

namespace ntfs_ffi {

int32_t DeviceCallbacks::read(uint64_t offset, uint8_t* buffer, size_t length) {
  return read_(context_, offset, buffer, length);
}

int32_t DeviceCallbacks::write(uint64_t offset, const uint8_t* bytes, size_t length) {
  if (write_ == nullptr) return kReadOnlyErrno;
  return write_(context_, offset, bytes, length);
}

int32_t DeviceCallbacks::flush() {
  if (flush_ == nullptr) return 0;
  return flush_(context_);
}

}  // namespace ntfs_ffi
