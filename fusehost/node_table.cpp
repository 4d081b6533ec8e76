/*
 * Keeps two maps in step, item address to id and id to node, plus an index from directory and name
 * to the node last given under it. A reply counts a lookup through `remember`, and `forget` takes
 * lookups back and clears a node from all three maps once none is left. The name methods edit a
 * node's own list and the index together. Public methods take the one mutex themselves, so none
 * may call another while holding it.
 */
#include "node_table.h"

#include <algorithm>
#include <cstring>

namespace fusehost {

NodeTable::NodeTable(fskit::ItemPointer root) {
  // Must come before the move below, which empties `root`.
  ids_[root.get()] = kRootNode;
  Node& node = nodes_[kRootNode];
  node.item = std::move(root);
  node.lookups = 1;
}

uint64_t NodeTable::remember(const fskit::ItemPointer& item) {
  std::lock_guard lock(mutex_);
  // `next_` is only a candidate here: a known item keeps its id, and the counter advances only for
  // a fresh one.
  auto [it, fresh] = ids_.try_emplace(item.get(), next_);
  if (fresh) nodes_[next_++].item = item;
  ++nodes_[it->second].lookups;
  return it->second;
}

fskit::ItemPointer NodeTable::item(uint64_t node) const {
  std::lock_guard lock(mutex_);
  auto it = nodes_.find(node);
  return it == nodes_.end() ? nullptr : it->second.item;
}

uint64_t NodeTable::nodeOf(const fskit::ItemPointer& item) const {
  std::lock_guard lock(mutex_);
  auto it = ids_.find(item.get());
  return it == ids_.end() ? 0 : it->second;
}

NodeTable::Forgotten NodeTable::forget(uint64_t node, uint64_t count) {
  std::lock_guard lock(mutex_);
  auto it = nodes_.find(node);
  if (it == nodes_.end() || node == kRootNode) return {};
  Node& n = it->second;
  // Clamped, since the counts are unsigned: forgetting 5 of 2 lookups gives 0 instead of wrapping
  // round.
  n.lookups = count >= n.lookups ? 0 : n.lookups - count;
  if (n.lookups > 0) return {};
  // The item leaves in the result, so its address is still at hand for `ids_` below and the
  // table's reference is not dropped under the lock.
  Forgotten gone{std::move(n.item), n.orphaned};
  // Another node may have taken a name since; its index entry then stays.
  for (const auto& [directory, name] : n.names)
    if (auto held = latest_.find(nameKey(directory, name)); held != latest_.end() && held->second == node)
      latest_.erase(held);
  ids_.erase(gone.item.get());
  nodes_.erase(it);
  return gone;
}

void NodeTable::opened(uint64_t node, fskit::OpenModes modes) {
  std::lock_guard lock(mutex_);
  auto it = nodes_.find(node);
  if (it == nodes_.end()) return;
  // An open for both reading and writing counts once in each.
  it->second.readers += (modes & fskit::OpenMode::read) != 0;
  it->second.writers += (modes & fskit::OpenMode::write) != 0;
}

fskit::OpenModes NodeTable::released(uint64_t node, fskit::OpenModes modes) {
  std::lock_guard lock(mutex_);
  auto it = nodes_.find(node);
  if (it == nodes_.end()) return 0;
  Node& n = it->second;
  // Surplus releases stop at zero, and modes of 0 change nothing and just report what is held.
  if ((modes & fskit::OpenMode::read) != 0 && n.readers > 0) --n.readers;
  if ((modes & fskit::OpenMode::write) != 0 && n.writers > 0) --n.writers;
  return (n.readers > 0 ? fskit::OpenMode::read : 0) | (n.writers > 0 ? fskit::OpenMode::write : 0);
}

bool NodeTable::isOpen(uint64_t node) const {
  std::lock_guard lock(mutex_);
  auto it = nodes_.find(node);
  return it != nodes_.end() && (it->second.readers > 0 || it->second.writers > 0);
}

void NodeTable::markOrphaned(uint64_t node) {
  std::lock_guard lock(mutex_);
  if (auto it = nodes_.find(node); it != nodes_.end()) it->second.orphaned = true;
}

void NodeTable::heldName(uint64_t node, uint64_t directory, std::string_view name) {
  std::lock_guard lock(mutex_);
  auto it = nodes_.find(node);
  if (it == nodes_.end()) return;
  // Set before the duplicate check, because a name already listed may have pointed to another node
  // meanwhile.
  latest_[nameKey(directory, name)] = node;
  auto& names = it->second.names;
  for (const auto& [d, n] : names)
    if (d == directory && n == name) return;
  names.emplace_back(directory, std::string(name));
}

std::string NodeTable::nameKey(uint64_t directory, std::string_view name) {
  // The fixed-width id in front keeps different pairs from sharing a key.
  std::string key(sizeof directory, '\0');
  std::memcpy(key.data(), &directory, sizeof directory);
  key += name;
  return key;
}

uint64_t NodeTable::heldAs(uint64_t directory, std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto held = latest_.find(nameKey(directory, name));
  if (held == latest_.end()) return 0;
  auto it = nodes_.find(held->second);
  if (it == nodes_.end()) return 0;
  for (const auto& [d, n] : it->second.names)
    if (d == directory && n == name) return held->second;
  return 0;
}

bool NodeTable::dropName(uint64_t id, Node& node, uint64_t directory, std::string_view name) {
  if (auto held = latest_.find(nameKey(directory, name)); held != latest_.end() && held->second == id)
    latest_.erase(held);
  auto& names = node.names;
  // Erases every equal entry, as `movedName` appends without looking for duplicates.
  std::erase_if(names, [&](const auto& held) { return held.first == directory && held.second == name; });
  return std::any_of(names.begin(), names.end(), [&](const auto& held) { return held.first == directory; });
}

bool NodeTable::droppedName(uint64_t node, uint64_t directory, std::string_view name) {
  std::lock_guard lock(mutex_);
  auto it = nodes_.find(node);
  return it != nodes_.end() && dropName(node, it->second, directory, name);
}

bool NodeTable::movedName(uint64_t node, uint64_t directory, std::string_view name, uint64_t to,
                          std::string_view toName) {
  std::lock_guard lock(mutex_);
  auto it = nodes_.find(node);
  if (it == nodes_.end()) return false;
  // Asked before the new name is added, so renaming a sole "Doc" to "moved" within one directory
  // returns false.
  const bool others = dropName(node, it->second, directory, name);
  it->second.names.emplace_back(to, std::string(toName));
  latest_[nameKey(to, toName)] = node;
  return others;
}

size_t NodeTable::size() const {
  std::lock_guard lock(mutex_);
  // Includes the root, so a new table has size 1.
  return nodes_.size();
}

}  // namespace fusehost
