#include "node_table.h"

namespace fusehost {

NodeTable::NodeTable(fskit::ItemPointer root) {
  ids_[root.get()] = kRootNode;
  nodes_[kRootNode] = Node{std::move(root), 1};
}

uint64_t NodeTable::remember(const fskit::ItemPointer& item) {
  std::lock_guard lock(mutex_);
  auto [it, fresh] = ids_.try_emplace(item.get(), next_);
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
  n.lookups = count >= n.lookups ? 0 : n.lookups - count;
  if (n.lookups > 0) return nullptr;
  fskit::ItemPointer item = std::move(n.item);
  ids_.erase(item.get());
  nodes_.erase(it);
  return item;
}

void NodeTable::opened(uint64_t node, fskit::OpenModes modes) {
  std::lock_guard lock(mutex_);
  auto it = nodes_.find(node);
  if (it == nodes_.end()) return;
  it->second.readers += (modes & fskit::OpenMode::read) != 0;
  it->second.writers += (modes & fskit::OpenMode::write) != 0;
}

fskit::OpenModes NodeTable::released(uint64_t node, fskit::OpenModes modes) {
  std::lock_guard lock(mutex_);
  auto it = nodes_.find(node);
  if (it == nodes_.end()) return 0;
  Node& n = it->second;
  if ((modes & fskit::OpenMode::read) != 0 && n.readers > 0) --n.readers;
  if ((modes & fskit::OpenMode::write) != 0 && n.writers > 0) --n.writers;
  return (n.readers > 0 ? fskit::OpenMode::read : 0) | (n.writers > 0 ? fskit::OpenMode::write : 0);
}

size_t NodeTable::size() const {
  std::lock_guard lock(mutex_);
  return nodes_.size();
}

}  // namespace fusehost
