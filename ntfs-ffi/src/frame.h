// The frame every C entry point runs in: no exception leaves it, reading
// bodies run under the handle's shared lock, and an engine failure becomes
// the thread's last-error text plus the kind's code.
#pragma once

#include <cxxabi.h>

#include <cstdint>
#include <shared_mutex>

#include "base/error.h"
#include "handle.h"
#include "last_error.h"
#include "format/record.h"

namespace ntfs_ffi {

// What an exception escaping an engine body becomes: memory exhaustion is
// Device(12) (ENOMEM), anything else Device(5).
inline constexpr int32_t kErrnoNoMemory = 12;

// Runs `work` (returning a code), turning any exception into a failure.
template <class Work>
int32_t boundary(Work&& work);

// Body: (Volume&) -> ntfs_core::Status, run inside `boundary` under the
// shared lock. Argument checks come before it.
template <class Body>
int32_t reading_call(VolumeHandle& handle, Body&& body) {
  return boundary([&] {
    std::shared_lock hold(handle.volume_lock);
    const ntfs_core::Status result = body(*handle.volume);
    return result ? 0 : failure(result.error());
  });
}

// A name passed in (pointer and length) is UTF-8.
bool is_utf8(const char* name, size_t length);

// A record that stands for an item: in use and a base record. Anything else,
// and a number beyond $MFT, is NotFound.
ntfs_core::Result<ntfs_core::record::FileRecord> usable_record(ntfs_core::volume::Volume& volume,
                                                               uint64_t number);

// Out of line: the exception mapping.
int32_t exception_failure() noexcept;

template <class Work>
int32_t boundary(Work&& work) {
  try {
    return work();
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must go on unwinding
  } catch (...) {
    return exception_failure();
  }
}

}  // namespace ntfs_ffi
