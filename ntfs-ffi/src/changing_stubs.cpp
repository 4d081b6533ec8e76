// The changing functions whose engine bodies are not built yet: their
// argument checks are final; past them, the body refuses.
#include <optional>

#include "changing_frame.h"
#include "ntfs_ffi.h"
#include "ntfs_time.h"
#include "volume/volume.h"

namespace {

using ntfs_core::Status;
using ntfs_core::volume::Volume;

constexpr const char* kNotBuilt = "changing functions are not built yet";

// Has the shape of a body, so it can be handed to mutating_call directly. Its error is not
// NoSpace, so the frame does not run it a second time, but the frame still takes the lock and may
// commit older pending changes.
Status not_built(Volume&) { return ntfs_core::fail(ntfs_core::Error::unsupported(kNotBuilt)); }

}  // namespace

using ntfs_ffi::Changes;
using ntfs_ffi::good_name;
using ntfs_ffi::kArgumentFault;
using ntfs_ffi::mutating_call;

extern "C" {

// `out` is checked for null but not written, since the body refuses before there is an item to
// report.
int32_t ntfs_create(VolumeHandle* h, uint64_t, const char* name, size_t length, uint8_t kind,
                    NtfsStat* out) {
  if (h == nullptr || out == nullptr) return kArgumentFault;
  if (!good_name(name, length)) return NTFS_E_INVALID_NAME;
  if (kind > NTFS_KIND_DIRECTORY) return NTFS_E_UNSUPPORTED;
  return mutating_call(*h, not_built);
}

int32_t ntfs_remove(VolumeHandle* h, uint64_t, const char* name, size_t length) {
  if (h == nullptr) return kArgumentFault;
  if (!good_name(name, length)) return NTFS_E_NOT_FOUND;
  return mutating_call(*h, not_built);
}

int32_t ntfs_remove_stream(VolumeHandle* h, uint64_t, const char* name, size_t length) {
  if (h == nullptr) return kArgumentFault;
  if (!good_name(name, length)) return NTFS_E_NOT_FOUND;
  return mutating_call(*h, not_built);
}

// The source name is checked before the target, so two malformed names give not found.
int32_t ntfs_rename(VolumeHandle* h, uint64_t, const char* source_name, size_t source_length,
                    uint64_t, const char* target_name, size_t target_length) {
  if (h == nullptr) return kArgumentFault;
  if (!good_name(source_name, source_length)) return NTFS_E_NOT_FOUND;
  if (!good_name(target_name, target_length)) return NTFS_E_INVALID_NAME;
  return mutating_call(*h, not_built);
}

int32_t ntfs_set_stream(VolumeHandle* h, uint64_t, const char* name, size_t name_length,
                        const void* data, size_t length) {
  if (h == nullptr) return kArgumentFault;
  if (!good_name(name, name_length)) return NTFS_E_INVALID_NAME;
  // Null data passes only with length 0, which stands for an empty stream.
  if (data == nullptr && length > 0) return kArgumentFault;
  return mutating_call(*h, not_built);
}

int32_t ntfs_set_times(VolumeHandle* h, uint64_t, const NtfsTime* created,
                       const NtfsTime* modified, const NtfsTime* accessed) {
  if (h == nullptr) return kArgumentFault;
  // The conversions run although the body takes no times; the attribute keeps the compiler quiet
  // about the unused array.
  [[maybe_unused]] const std::optional<uint64_t> times[] = {
      ntfs_ffi::given_time(created), ntfs_ffi::given_time(modified), ntfs_ffi::given_time(accessed)};
  return mutating_call(*h, not_built);
}

int32_t ntfs_enable_journal(VolumeHandle* h) {
  if (h == nullptr) return kArgumentFault;
  return mutating_call(*h, not_built);
}

int32_t ntfs_repair(VolumeHandle* h) {
  if (h == nullptr) return kArgumentFault;
  // Tested before the body, so a handle opened without a write function gets the read-only code
  // rather than unsupported.
  if (!ntfs_ffi::can_write(*h)) return NTFS_E_READ_ONLY;
  // Skips the savepoint, so the refusal comes straight from not_built.
  return mutating_call(*h, not_built, Changes::WriteState);
}

}  // extern "C"
