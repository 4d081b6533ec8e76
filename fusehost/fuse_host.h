// Serves one loaded FSKit volume to the kernel through libfuse's low-level
// interface: the host plays FSKit's part. Each kernel request becomes the
// volume's request (lookup, enumeration, attributes, open and close, read
// and write, create, remove, rename, links, extended attributes, statfs,
// synchronise); a worker thread of the session waits for the reply and
// answers the kernel.
//
// Names that differ only in case denote one item, so the kernel keeps no
// names (entries time out at once, none is kept negative): a lookup is
// always the volume's answer, never a remembered variant.
#pragma once

#define FUSE_USE_VERSION 314
#include <fuse3/fuse_lowlevel.h>

#include <atomic>
#include <memory>
#include <string_view>

#include "fskit/volume.h"
#include "node_table.h"

namespace fusehost {

// Seconds the kernel may keep an item's attributes.
inline constexpr double kAttributeTimeout = 1.0;
inline constexpr double kEntryTimeout = 0.0;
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

  // Synchronises and unmounts the volume once (the session's end).
  void finish();

 private:
  std::shared_ptr<fskit::Volume> owner_;
  fskit::VolumeOperations* operations_;
  fskit::OpenCloseOperations* openClose_;
  fskit::ReadWriteOperations* readWrite_;
  fskit::XattrOperations* xattrs_;
  NodeTable nodes_;
  std::atomic<bool> finished_{false};

  friend struct Requests;
};

}  // namespace fusehost
