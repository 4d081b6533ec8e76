// The kernel's node ids for the module's items. Each item that a reply hands
// to the kernel gets one id, which it keeps while the kernel holds it (the
// kernel counts its lookups and forgets them again); ids are never given
// twice, so an item whose record was given to a new file never shares an id
// with that file's item. Id 1 is the volume's root and is never forgotten.
// A node also counts its opens by mode, so that a release tells the volume
// which modes other opens still hold (FSKit's close keeps those).
//
// A node also remembers the names under which replies let the kernel keep
// it (a directory's node and the name as the kernel sent or listed it). The
// volume compares names without regard to case or normal form, the kernel
// byte for byte: one item may be kept under several names of one directory,
// and a change made through one of them leaves the others stale. The list
// errs on the side of too many names, never too few.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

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
  // The id the item has, or 0 when the kernel holds none for it.
  uint64_t nodeOf(const fskit::ItemPointer& item) const;
  // Takes back `count` lookups; the item once none is left (else null),
  // and whether it was marked as maybe orphaned.
  struct Forgotten {
    fskit::ItemPointer item;
    bool orphaned = false;
  };
  Forgotten forget(uint64_t node, uint64_t count);
  size_t size() const;

  // One more open of the node with these modes.
  void opened(uint64_t node, fskit::OpenModes modes);
  // One open with these modes is released: the modes other opens still hold.
  fskit::OpenModes released(uint64_t node, fskit::OpenModes modes);
  // Whether any open of the node is outstanding.
  bool isOpen(uint64_t node) const;
  // The node's item lost its name while the kernel held it: the volume may
  // keep it under a hidden name until it is reclaimed.
  void markOrphaned(uint64_t node);

  // A reply let the kernel keep the node as `name` in `directory`.
  void heldName(uint64_t node, uint64_t directory, std::string_view name);
  // The kernel let go of that name (a removal) or moved it elsewhere (a
  // rename: `to` and `toName`). True when the node may still be kept under
  // another name of `directory`: those now name something else, or nothing.
  bool droppedName(uint64_t node, uint64_t directory, std::string_view name);
  bool movedName(uint64_t node, uint64_t directory, std::string_view name, uint64_t to,
                 std::string_view toName);
  // The node the latest reply gave the kernel as `name` in `directory`, as
  // long as the node keeps that name: the node of the kernel's entry of the
  // name, unless something outside the kernel's requests changed it; else 0.
  uint64_t heldAs(uint64_t directory, std::string_view name) const;

 private:
  struct Node {
    fskit::ItemPointer item;
    uint64_t lookups = 0;
    uint64_t readers = 0;
    uint64_t writers = 0;
    bool orphaned = false;
    std::vector<std::pair<uint64_t, std::string>> names;
  };
  // With the lock held: removes the name, and whether another one of the
  // directory is left.
  bool dropName(uint64_t id, Node& node, uint64_t directory, std::string_view name);
  static std::string nameKey(uint64_t directory, std::string_view name);

  mutable std::mutex mutex_;
  std::unordered_map<uint64_t, Node> nodes_;
  std::unordered_map<const fskit::Item*, uint64_t> ids_;
  // By nameKey: the node the latest reply gave under that name.
  std::unordered_map<std::string, uint64_t> latest_;
  uint64_t next_ = kRootNode + 1;
};

}  // namespace fusehost
