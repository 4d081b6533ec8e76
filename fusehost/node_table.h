// The kernel's node ids for the module's items. Each item that a reply hands
// to the kernel gets one id, which it keeps while the kernel holds it (the
// kernel counts its lookups and forgets them again); ids are never given
// twice, so an item whose record was given to a new file never shares an id
// with that file's item. Id 1 is the volume's root and is never forgotten.
// A node also counts its opens by mode, so that a release tells the volume
// which modes other opens still hold (FSKit's close keeps those).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "fskit/volume.h"

namespace fusehost {

inline constexpr uint64_t kRootNode = 1;

class NodeTable {
 public:
  explicit NodeTable(fskit::ItemPointer root);

  // The item's id, with one more lookup counted.
  uint64_t remember(const fskit::ItemPointer& item);
  // The item of an id, or null.
  fskit::ItemPointer item(uint64_t node) const;
  // Takes back `count` lookups; the item once none is left (else null).
  fskit::ItemPointer forget(uint64_t node, uint64_t count);
  size_t size() const;

  // One more open of the node with these modes.
  void opened(uint64_t node, fskit::OpenModes modes);
  // One open with these modes is released: the modes other opens still hold.
  fskit::OpenModes released(uint64_t node, fskit::OpenModes modes);

 private:
  struct Node {
    fskit::ItemPointer item;
    uint64_t lookups = 0;
    uint64_t readers = 0;
    uint64_t writers = 0;
  };
  mutable std::mutex mutex_;
  std::map<uint64_t, Node> nodes_;
  std::map<const fskit::Item*, uint64_t> ids_;
  uint64_t next_ = kRootNode + 1;
};

}  // namespace fusehost
