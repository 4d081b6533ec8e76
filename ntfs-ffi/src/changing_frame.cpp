#include "changing_frame.h"

namespace ntfs_ffi {

void commit_when_pending(VolumeHandle& handle) {
  std::lock_guard lock(handle.pending_since_lock);
  auto& volume = *handle.volume;
  if (!volume.has_uncommitted()) {
    handle.pending_since.reset();
    return;
  }
  const auto now = handle.clock();
  if (!handle.pending_since) handle.pending_since = now;
  if (now - *handle.pending_since < kPendingLimit) return;
  // A failed commit is not the call's failure: the call's own result stands,
  // and the next changing call that finds changes starts a new period.
  (void)volume.commit();
  handle.pending_since.reset();
}

}  // namespace ntfs_ffi
