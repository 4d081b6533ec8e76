// Serves one loaded FSKit volume to the kernel through libfuse's low-level
// interface: the host plays FSKit's part. Each kernel request becomes the
// volume's request (lookup, enumeration, attributes, open and close, read
// and write, create, remove, rename, links, extended attributes, statfs,
// synchronise); the session's one thread waits for the reply and answers
// the kernel. Most requests cost less than a switch between threads, so
// they are served in turn; those that may wait long (a flush of the device,
// a large transfer) run aside on workers, and the others go on meanwhile.
//
// The kernel keeps attributes and names (positive entries) for a while,
// never a missing name: a lookup that finds nothing is asked again at the
// next use, so a name made since is always seen. Names that differ only in
// case or normal form denote one item, which the kernel cannot know: where a
// change makes such another name stale, the host makes the kernel drop it
// before the change is answered (kernel_cache.h).
#pragma once

#define FUSE_USE_VERSION 314
#include <fuse3/fuse_lowlevel.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>

#include "fskit/volume.h"
#include "kernel_cache.h"
#include "node_table.h"

namespace fusehost {

// Seconds the kernel may keep an item's attributes, and a name of it.
inline constexpr double kAttributeTimeout = 10.0;
inline constexpr double kEntryTimeout = 10.0;
// Extended attributes are offered in this namespace only.
inline constexpr std::string_view kUserNamespace = "user.";

class FuseHost {
 public:
  // `volume` serves at least the volume operations; the open/close,
  // read/write and extended-attribute sets when it offers them.
  FuseHost(std::shared_ptr<fskit::Volume> volume, fskit::ItemPointer root);

  static const fuse_lowlevel_ops& operations();

  fskit::VolumeOperations& volume() const { return *operations_; }
  NodeTable& nodes() { return nodes_; }
  // The mounted session, for the host's notices to the kernel. A volume that
  // changes without a request of the kernel's (a repair running under the
  // mount) lets the kernel keep nothing: no name, no attributes.
  void attach(fuse_session* session, bool changesOnItsOwn);

  // Returns once no request that runs aside is left: before the session
  // goes, none may still answer it.
  void settle();
  // Synchronises and unmounts the volume once (the session's end), after
  // the requests running aside.
  void finish();

 private:
  std::shared_ptr<fskit::Volume> owner_;
  fskit::VolumeOperations* operations_;
  fskit::OpenCloseOperations* openClose_;
  fskit::ReadWriteOperations* readWrite_;
  fskit::XattrOperations* xattrs_;
  NodeTable nodes_;
  KernelCache kernel_;
  // Moves on after each removal or rename: a lookup that overlapped one
  // lets the kernel keep nothing of what it found.
  std::atomic<uint64_t> nameChanges_{0};
  std::atomic<bool> finished_{false};
  // Set before the session serves its first request.
  bool keepsNothing_ = false;
  // Requests running aside.
  std::mutex asideLock_;
  std::condition_variable asideDone_;
  size_t aside_ = 0;

  friend struct Requests;
};

}  // namespace fusehost
