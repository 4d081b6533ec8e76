// What the kernel keeps of the volume between requests, and how the host
// makes it let go.
//
// Replies let the kernel keep names (positive entries) and attributes for a
// while. The kernel drops what a request of its own changes: the name it
// removed or renamed, the attributes of the items and directories involved.
// What it cannot know, the host tells it: a name the volume reaches through
// another spelling (case, normal form) that a change made stale, and the
// attributes of the root, which holds the hidden names of orphaned items.
//
// A stale name must be gone before the change is answered, while the kernel
// holds the directory's lock for that very request; dropping one name takes
// that lock, so the host drops every name at once instead (the kernel then
// looks each one up again at its next use), which takes none. A kernel that
// cannot do that keeps no names at all (entry timeout 0): it asks again at
// every use, and no name is ever stale.
#pragma once

#define FUSE_USE_VERSION 314
#include <fuse3/fuse_lowlevel.h>

#include <atomic>
#include <cstdint>

namespace fusehost {

// The kernel's notice that moves its entries' epoch on (not in every libfuse).
inline constexpr int32_t kNotifyIncrementEpoch = 8;

class KernelCache {
 public:
  // Starts serving notices on the session; tries dropping every name once to
  // learn whether the kernel can.
  void attach(fuse_session* session);
  // Whether names may be kept: the kernel can drop them all at once.
  bool keepsNames() const { return keepsNames_.load(std::memory_order_relaxed); }

  // Every name the kernel keeps is looked up again at its next use. Takes no
  // lock of the kernel's: safe inside any request. False when the kernel
  // refused.
  bool dropAllNames();
  // The kernel asks for the node's attributes again at their next use. Safe
  // inside any request (it takes no lock of the kernel's either).
  void dropAttributes(uint64_t node);

 private:
  fuse_session* session_ = nullptr;
  std::atomic<bool> keepsNames_{false};
};

}  // namespace fusehost
