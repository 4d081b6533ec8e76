// The frame of the changing functions: the volume held alone, one second
// chance for a body that ran out of space while changes were uncommitted, and
// a commit of changes that have stayed uncommitted for a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "base/error.h"
#include "frame.h"
#include "handle.h"
#include "last_error.h"

namespace ntfs_ffi {

// Changes left uncommitted this long are committed at the end of the next
// changing call.
inline constexpr std::chrono::seconds kPendingLimit{1};

// What a body does to the volume.
enum class Changes {
  // Changes items: the body runs under a savepoint, so a failure leaves
  // nothing of it staged (and nothing of it for a later commit to make
  // durable).
  Items,
  // Moves the write state (enabling writes, commits, the clean mark,
  // recovery, repair); such a body may commit, so it runs as it is.
  WriteState,
};

// A name given to a changing function: present and UTF-8. An empty name
// passes; the engine refuses it.
inline bool good_name(const char* name, size_t length) {
  return name != nullptr && is_utf8(name, length);
}

// True when the handle was opened with a write function.
inline bool can_write(const VolumeHandle& handle) { return handle.device.can_write(); }

// The end of every changing call, inside its exclusive hold: notes since when
// changes have been pending and commits them once that is a second ago. The
// commit's result is dropped; the call's own result stands.
void commit_when_pending(VolumeHandle& handle);

// Runs `body` ((Volume&) -> ntfs_core::Status) under a savepoint for
// Changes::Items; the savepoint is kept only when the body succeeds.
template <class Body>
ntfs_core::Status run_body(ntfs_core::volume::Volume& volume, Body& body, Changes changes) {
  if (changes == Changes::WriteState) return body(volume);
  auto savepoint = NTFS_TRY(volume.savepoint());
  NTFS_TRY_STATUS(body(volume));
  savepoint.keep();
  return {};
}

// The changing frame. Argument checks come before it; `body` may run twice
// (after a NoSpace and a successful commit), so it must read the current time
// afresh on each run.
template <class Body>
int32_t mutating_call(VolumeHandle& handle, Body&& body, Changes changes = Changes::Items) {
  return boundary([&] {
    std::unique_lock hold(handle.volume_lock);
    auto& volume = *handle.volume;
    ntfs_core::Status result = run_body(volume, body, changes);
    // Staged writes or deferred cluster releases may be what the body lacked.
    if (!result && result.error().kind() == ntfs_core::ErrorKind::NoSpace &&
        volume.has_uncommitted() && volume.commit())
      result = run_body(volume, body, changes);
    commit_when_pending(handle);
    return result ? 0 : failure(result.error());
  });
}

}  // namespace ntfs_ffi
