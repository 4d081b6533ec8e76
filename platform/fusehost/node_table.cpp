/*
 * Gives each item one node number and counts its lookups, in two maps kept in step under one
 * mutex: ids_ by item address, nodes_ by number. remember adds a lookup; forget takes some back
 * and drops the node at zero, except for the root.
 */
#include "node_table.h"

namespace fusehost {

NodeTable::NodeTable(fskit::ItemPointer root) {
  ids_[root.get()] = kRootNode;
  nodes_[kRootNode] = Node{std::move(root), 1};
}

uint64_t NodeTable::remember(const fskit::ItemPointer& item) {
  std::lock_guard lock(mutex_);
  auto [it, fresh] = ids_.try_emplace(item.get(), next_);
  // next_ moves on only for a new item; a known one keeps its number.
  if (fresh) nodes_[next_++] = Node{item, 0};
  ++nodes_[it->second].lookups;
  return it->second;
}

fskit::ItemPointer NodeTable::item(uint64_t node) const {
  std::lock_guard lock(mutex_);
  auto it = nodes_.find(node);
  return it == nodes_.end() ? nullptr : it->second.item;
}

fskit::ItemPointer NodeTable::forget(uint64_t node, uint64_t count) {
  std::lock_guard lock(mutex_);
  auto it = nodes_.find(node);
  if (it == nodes_.end() || node == kRootNode) return nullptr;
  Node& n = it->second;
  // Stops at zero instead of wrapping: 2 lookups less 5 gives 0.
  n.lookups = count >= n.lookups ? 0 : n.lookups - count;
  if (n.lookups > 0) return nullptr;
  // Taken out before the erasures, as its address is the key into ids_ and the caller receives it.
  fskit::ItemPointer item = std::move(n.item);
  ids_.erase(item.get());
  nodes_.erase(it);
  return item;
}

size_t NodeTable::size() const {
  std::lock_guard lock(mutex_);
  return nodes_.size();
}

}  // namespace fusehost
