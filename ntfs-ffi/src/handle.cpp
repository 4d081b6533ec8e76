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

ntfs_core::Result<uint64_t> free_clusters(VolumeHandle& handle) {
  if (handle.device.can_write()) return handle.volume->free_clusters();
  {
    std::lock_guard guard(handle.free_clusters_lock);
    if (handle.free_clusters_seen) return *handle.free_clusters_seen;
  }
  // Two first callers may both count; they find the same number.
  auto count = handle.volume->free_clusters();
  if (!count) return count;
  std::lock_guard guard(handle.free_clusters_lock);
  handle.free_clusters_seen = *count;
  return count;
}

}  // namespace ntfs_ffi
