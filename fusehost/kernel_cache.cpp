#include "kernel_cache.h"

#include <linux/fuse.h>
#include <unistd.h>

#include <cerrno>

namespace fusehost {

void KernelCache::attach(fuse_session* session) {
  session_ = session;
  keepsNames_ = true;
  keepsNames_ = dropAllNames();
}

bool KernelCache::dropAllNames() {
  if (session_ == nullptr) return false;
  // A notice is a header alone: no request id, the notice's code in place
  // of an error.
  fuse_out_header notice{};
  notice.len = sizeof notice;
  notice.error = kNotifyIncrementEpoch;
  notice.unique = 0;
  ssize_t written;
  do {
    written = ::write(fuse_session_fd(session_), &notice, sizeof notice);
  } while (written < 0 && errno == EINTR);
  if (written == ssize_t(sizeof notice)) return true;
  // Names kept from now on could not be dropped again.
  keepsNames_ = false;
  return false;
}

void KernelCache::dropAttributes(uint64_t node) {
  // A negative offset: the attributes only, not the cached data.
  if (session_ != nullptr) (void)fuse_lowlevel_notify_inval_inode(session_, node, -1, 0);
}

}  // namespace fusehost
