// The C interface's changing functions. Each checks its arguments, then runs
// alone on the handle in the changing frame.
#include <optional>
#include <span>
#include <string_view>

#include "changing_frame.h"
#include "created_item.h"
#include "ntfs_ffi.h"
#include "ntfs_time.h"
#include "volume/core/volume.h"

using ntfs_core::Status;
using ntfs_core::volume::Volume;
using ntfs_ffi::Changes;
using ntfs_ffi::good_name;
using ntfs_ffi::kArgumentFault;
using ntfs_ffi::mutating_call;

namespace {

// Each char is widened on its own, so the two texts can match only where they are ASCII. Being
// constexpr, it can run inside the static_assert below.
constexpr bool same_text(std::string_view narrow, std::u16string_view wide) {
  // Equal lengths are settled first, so the loop can index `wide` with positions taken from
  // `narrow`.
  if (narrow.size() != wide.size()) return false;
  for (size_t i = 0; i < narrow.size(); ++i)
    if (char16_t(narrow[i]) != wide[i]) return false;
  return true;
}
// The C header and the engine each hold their own copy of the prefix; changing one without the
// other stops the build here.
static_assert(same_text(NTFS_ORPHAN_PREFIX, ntfs_core::volume::kOrphanPrefix),
              "the header names the engine's orphan prefix");

}  // namespace

extern "C" {

// `out` is written only after the engine has created the item, so a call refused by the checks or
// by the engine leaves it untouched. A second run of the body fills it again from the new record.
int32_t ntfs_create(VolumeHandle* h, uint64_t directory, const char* name, size_t length,
                    uint8_t kind, NtfsStat* out) {
  if (h == nullptr || out == nullptr) return kArgumentFault;
  if (!good_name(name, length)) return NTFS_E_INVALID_NAME;
  // The cast below accepts any byte, so values beyond the directory kind have to be turned away
  // first.
  if (kind > NTFS_KIND_DIRECTORY) return NTFS_E_UNSUPPORTED;
  const std::string_view text(name, length);
  const auto node = static_cast<ntfs_core::volume::NodeKind>(kind);
  return mutating_call(*h, [&](Volume& volume) -> Status {
    // One reading serves both the creation and the report, so the fallback stat carries the same
    // time the engine was given. It is taken inside the body because the frame may run that again
    // after a commit.
    const uint64_t now = ntfs_ffi::now_ntfs_time();
    // On an error NTFS_TRY returns from the lambda, not from ntfs_create, so the frame still sees
    // the failure and can retry or report it.
    const uint64_t record = NTFS_TRY(volume.create(directory, text, node, now));
    *out = ntfs_ffi::created_item(volume, record, directory, node, now);
    return {};
  });
}

// A null or non-UTF-8 name cannot match an item, so it is answered as not found, where ntfs_create
// calls the same name invalid.
int32_t ntfs_remove(VolumeHandle* h, uint64_t directory, const char* name, size_t length) {
  if (h == nullptr) return kArgumentFault;
  if (!good_name(name, length)) return NTFS_E_NOT_FOUND;
  const std::string_view text(name, length);
  return mutating_call(*h, [&](Volume& volume) {
    return volume.remove(directory, text, ntfs_ffi::now_ntfs_time());
  });
}

// The stream is addressed by its file's record number and its own name, with no directory
// involved. A malformed name is not found, as in ntfs_remove.
int32_t ntfs_remove_stream(VolumeHandle* h, uint64_t record, const char* name, size_t length) {
  if (h == nullptr) return kArgumentFault;
  if (!good_name(name, length)) return NTFS_E_NOT_FOUND;
  const std::string_view text(name, length);
  return mutating_call(*h, [&](Volume& volume) {
    return volume.remove_stream(record, text, ntfs_ffi::now_ntfs_time());
  });
}

// The source must already exist, so a malformed one is not found; the target is to be made, so a
// malformed one is invalid. With both malformed the source decides the code.
int32_t ntfs_rename(VolumeHandle* h, uint64_t source_directory, const char* source_name,
                    size_t source_length, uint64_t target_directory, const char* target_name,
                    size_t target_length) {
  if (h == nullptr) return kArgumentFault;
  if (!good_name(source_name, source_length)) return NTFS_E_NOT_FOUND;
  if (!good_name(target_name, target_length)) return NTFS_E_INVALID_NAME;
  // The views point into the caller's buffers without copying, which is enough because the body
  // has finished, second run included, before the call returns.
  const std::string_view source(source_name, source_length), target(target_name, target_length);
  return mutating_call(*h, [&](Volume& volume) {
    return volume.rename(source_directory, source, target_directory, target,
                         ntfs_ffi::now_ntfs_time());
  });
}

int32_t ntfs_write(VolumeHandle* h, uint64_t record, uint64_t offset, const void* bytes,
                   size_t length) {
  // Null `bytes` is refused even when `length` is 0, unlike the data of ntfs_set_stream.
  if (h == nullptr || bytes == nullptr) return kArgumentFault;
  // The span does not copy, so a retry after NoSpace hands over the same bytes at the same offset.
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

// Setting a stream supplies a name to be stored, so a malformed one is invalid here rather than
// not found as in ntfs_remove_stream.
int32_t ntfs_set_stream(VolumeHandle* h, uint64_t record, const char* name, size_t name_length,
                        const void* data, size_t length) {
  if (h == nullptr) return kArgumentFault;
  if (!good_name(name, name_length)) return NTFS_E_INVALID_NAME;
  // Null with length 5 is a fault, while null with length 0 goes on.
  if (data == nullptr && length > 0) return kArgumentFault;
  const std::string_view text(name, name_length);
  // Null with length 0 is empty data.
  const std::span value(static_cast<const uint8_t*>(data), data == nullptr ? 0 : length);
  return mutating_call(*h, [&](Volume& volume) {
    return volume.set_stream(record, text, value, ntfs_ffi::now_ntfs_time());
  });
}

int32_t ntfs_set_times(VolumeHandle* h, uint64_t record, const NtfsTime* created,
                       const NtfsTime* modified, const NtfsTime* accessed) {
  if (h == nullptr) return kArgumentFault;
  // The caller's times are converted once, before the lock is taken, so both runs of the body use
  // the same values; only the current time is read afresh.
  const std::optional<uint64_t> c = ntfs_ffi::given_time(created),
                                m = ntfs_ffi::given_time(modified),
                                a = ntfs_ffi::given_time(accessed);
  return mutating_call(*h, [&](Volume& volume) {
    return volume.set_times(record, c, m, a, ntfs_ffi::now_ntfs_time());
  });
}

// WriteState runs the body without a savepoint, so the frame undoes nothing if enabling the
// journal fails partway.
int32_t ntfs_enable_journal(VolumeHandle* h) {
  if (h == nullptr) return kArgumentFault;
  return mutating_call(*h, [](Volume& volume) {
    return volume.enable_journal(ntfs_ffi::now_ntfs_time());
  }, Changes::WriteState);
}

int32_t ntfs_enable_writes(VolumeHandle* h) {
  if (h == nullptr) return kArgumentFault;
  // Whether the device can write is fixed when the handle is built, so it can be asked before the
  // volume lock is taken.
  if (!ntfs_ffi::can_write(*h)) return NTFS_E_READ_ONLY;
  // The write check with a dirty volume refused, whoever left it dirty; the
  // caller recovers first. Nothing is written.
  return mutating_call(*h, [](Volume& volume) { return volume.enable_writes(); },
                       Changes::WriteState);
}

// The frame looks at the volume again after the body; if nothing is left uncommitted, it also
// clears the pending time.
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

int32_t ntfs_repair(VolumeHandle* h) {
  if (h == nullptr) return kArgumentFault;
  if (!ntfs_ffi::can_write(*h)) return NTFS_E_READ_ONLY;
  // The report of what was found and fixed is not part of the interface.
  return mutating_call(*h, [](Volume& volume) -> Status {
    // The macro passes on only a failure, and the lambda's stated Status return type lets the
    // success value be dropped.
    NTFS_TRY_STATUS(volume.repair());
    return {};
  }, Changes::WriteState);
}

}  // extern "C"
