// The changing functions refuse until their bodies are wired in as the engine's write operations land.
#include "last_error.h"
#include "ntfs_ffi.h"

namespace {

constexpr const char* kNotBuilt = "changing functions are not built yet";

int32_t refuse(VolumeHandle* h) {
  if (h == nullptr) return ntfs_ffi::kArgumentFault;
  return ntfs_ffi::failure(ntfs_core::Error::unsupported(kNotBuilt));
}

}  // namespace

extern "C" {

int32_t ntfs_create(VolumeHandle* h, uint64_t, const char*, size_t, uint8_t, NtfsStat*) {
  return refuse(h);
}
int32_t ntfs_remove(VolumeHandle* h, uint64_t, const char*, size_t) { return refuse(h); }
int32_t ntfs_remove_stream(VolumeHandle* h, uint64_t, const char*, size_t) { return refuse(h); }
int32_t ntfs_rename(VolumeHandle* h, uint64_t, const char*, size_t, uint64_t, const char*, size_t) {
  return refuse(h);
}
int32_t ntfs_write(VolumeHandle* h, uint64_t, uint64_t, const void*, size_t) { return refuse(h); }
int32_t ntfs_set_size(VolumeHandle* h, uint64_t, uint64_t) { return refuse(h); }
int32_t ntfs_set_stream(VolumeHandle* h, uint64_t, const char*, size_t, const void*, size_t) {
  return refuse(h);
}
int32_t ntfs_set_times(VolumeHandle* h, uint64_t, const NtfsTime*, const NtfsTime*,
                       const NtfsTime*) {
  return refuse(h);
}
int32_t ntfs_enable_writes(VolumeHandle* h) { return refuse(h); }
int32_t ntfs_enable_journal(VolumeHandle* h) { return refuse(h); }
int32_t ntfs_commit(VolumeHandle* h) { return refuse(h); }
int32_t ntfs_sync(VolumeHandle* h) { return refuse(h); }
int32_t ntfs_mark_clean(VolumeHandle* h) { return refuse(h); }
int32_t ntfs_recover(VolumeHandle* h) { return refuse(h); }
int32_t ntfs_repair(VolumeHandle* h) { return refuse(h); }

}  // extern "C"
