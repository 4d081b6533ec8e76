// The C interface's volume-wide functions: open, close, volume information,
// free space, the root's record number and the last-error text.
#include <algorithm>
#include <cstring>
#include <memory>

#include "fill_stat.h"
#include "frame.h"
#include "handle.h"
#include "last_error.h"
#include "ntfs_ffi.h"
#include "volume/core/volume.h"

using ntfs_ffi::boundary;
using ntfs_ffi::reading_call;
using ntfs_core::Status;
using ntfs_core::volume::Volume;

extern "C" {

int32_t ntfs_volume_open(void* context, NtfsReadFn read, NtfsWriteFn write, NtfsFlushFn flush,
                         VolumeHandle** out) {
  // Only read and out are required here; write and flush may be null. An argument fault returns
  // before boundary and leaves the thread's last-error text as it was.
  if (read == nullptr || out == nullptr) return ntfs_ffi::kArgumentFault;
  return boundary([&] {
    auto handle = std::make_unique<VolumeHandle>(ntfs_ffi::DeviceCallbacks(read, context, write, flush));
    // The handle comes first because the volume opens on the device held inside it. If opening
    // fails, unique_ptr frees the handle and *out is not written.
    auto volume = Volume::open(handle->device);
    if (!volume) return ntfs_ffi::failure(volume.error());
    handle->volume = std::move(*volume);
    *out = handle.release();
    return 0;
  });
}

// Takes back the ownership that ntfs_volume_open released to the caller. Null is accepted, since
// delete ignores it.
void ntfs_volume_close(VolumeHandle* h) {
  // A destructor that threw would be a broken invariant: end the process
  // rather than unwind into C.
  delete h;
}

int32_t ntfs_volume_info(VolumeHandle* h, NtfsVolumeInfo* out) {
  if (h == nullptr || out == nullptr) return ntfs_ffi::kArgumentFault;
  return reading_call(*h, [&](Volume& volume) -> Status {
    const auto information = NTFS_TRY(volume.volume_information());
    const uint64_t free = NTFS_TRY(volume.free_clusters());
    // Filled as a local and copied out last, so a failure of either query above leaves the
    // caller's struct unchanged.
    NtfsVolumeInfo info{};
    // Both products stay below the boot sector's volume-size limit.
    info.total_bytes = volume.cluster_count() * volume.cluster_size();
    info.free_bytes = free * volume.cluster_size();
    info.serial = volume.boot().serial;
    info.cluster_size = volume.cluster_size();
    info.major_version = information.major_version;
    info.minor_version = information.minor_version;
    info.dirty = (information.flags & ntfs_core::volume::kVolumeDirty) != 0 ? 1 : 0;
    ntfs_ffi::copy_label(information.label, info.name);
    *out = info;
    return {};
  });
}

int32_t ntfs_free_bytes(VolumeHandle* h, uint64_t* out) {
  if (h == nullptr || out == nullptr) return ntfs_ffi::kArgumentFault;
  return reading_call(*h, [&](Volume& volume) -> Status {
    *out = NTFS_TRY(volume.free_clusters()) * volume.cluster_size();
    return {};
  });
}

uint64_t ntfs_root_record(void) { return ntfs_core::volume::kRootRecord; }

void ntfs_last_error(char* buffer, size_t capacity) {
  if (buffer == nullptr || capacity == 0) return;
  const std::string& text = ntfs_ffi::LAST_ERROR;
  // One byte is reserved for the terminator, and the zero check above keeps capacity - 1 from
  // wrapping. With capacity 8 the text "NotFound" gives n = 7, so the caller gets "NotFoun".
  const size_t n = std::min(capacity - 1, text.size());
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

}  // extern "C"
