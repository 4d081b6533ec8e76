// The C interface's changing functions whose engine bodies are built. Each
// runs alone on the handle in the changing frame.
#include <span>

#include "changing_frame.h"
#include "ntfs_ffi.h"
#include "ntfs_time.h"
#include "volume/volume.h"

using ntfs_core::Status;
using ntfs_core::volume::Volume;
using ntfs_ffi::Changes;
using ntfs_ffi::kArgumentFault;
using ntfs_ffi::mutating_call;

extern "C" {

int32_t ntfs_write(VolumeHandle* h, uint64_t record, uint64_t offset, const void* bytes,
                   size_t length) {
  if (h == nullptr || bytes == nullptr) return kArgumentFault;
  const std::span data(static_cast<const uint8_t*>(bytes), length);
  return mutating_call(*h, [&](Volume& volume) {
    return volume.write_file(record, offset, data, ntfs_ffi::now_ntfs_time());
  });
}

int32_t ntfs_set_size(VolumeHandle* h, uint64_t record, uint64_t size) {
  if (h == nullptr) return kArgumentFault;
  return mutating_call(*h, [&](Volume& volume) {
    return volume.set_size(record, size, ntfs_ffi::now_ntfs_time());
  });
}

int32_t ntfs_enable_writes(VolumeHandle* h) {
  if (h == nullptr) return kArgumentFault;
  if (!ntfs_ffi::can_write(*h)) return NTFS_E_READ_ONLY;
  // The write check with a dirty volume refused, whoever left it dirty; the
  // caller recovers first. Nothing is written.
  return mutating_call(*h, [](Volume& volume) { return volume.enable_writes(); },
                       Changes::WriteState);
}

int32_t ntfs_commit(VolumeHandle* h) {
  if (h == nullptr) return kArgumentFault;
  return mutating_call(*h, [](Volume& volume) { return volume.commit(); }, Changes::WriteState);
}

int32_t ntfs_sync(VolumeHandle* h) {
  if (h == nullptr) return kArgumentFault;
  return mutating_call(*h, [](Volume& volume) { return volume.sync(); }, Changes::WriteState);
}

int32_t ntfs_mark_clean(VolumeHandle* h) {
  if (h == nullptr) return kArgumentFault;
  return mutating_call(*h, [](Volume& volume) { return volume.mark_clean(); },
                       Changes::WriteState);
}

int32_t ntfs_recover(VolumeHandle* h) {
  if (h == nullptr) return kArgumentFault;
  if (!ntfs_ffi::can_write(*h)) return NTFS_E_READ_ONLY;
  return mutating_call(*h, [](Volume& volume) { return volume.recover(); }, Changes::WriteState);
}

}  // extern "C"
