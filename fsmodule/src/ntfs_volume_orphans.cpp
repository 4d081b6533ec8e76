// Items that outlive their last name. A file whose name is removed while it
// is open, or an item that a rename replaces while FSKit holds it (the engine
// replaces in one change and leaves the replaced item under its orphan name),
// keeps its record under its orphan name in the root; the name goes once
// FSKit reclaims the item, and with it the record. So a request on the item
// that FSKit sends after the name went (an fstat, or a stat that found the
// item just before a rename over it) is still answered. Orphan names never
// reach FSKit: lookups, listings and new names of the root leave them out
// (ntfs_volume.cpp, ntfs_volume_changes.cpp).
#include <algorithm>
#include <string>

#include "module_logger.h"
#include "ntfs_volume.h"

namespace fsmodule {

std::string orphanName(uint64_t record) { return std::string(kOrphanPrefix) + std::to_string(record); }

bool isOrphanName(std::string_view name) {
  // The volume compares names without regard to letter case; the prefix is
  // ASCII, whose letters are the only ones that fold onto ASCII.
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  return name.size() >= kOrphanPrefix.size() &&
         std::equal(kOrphanPrefix.begin(), kOrphanPrefix.end(), name.begin(),
                    [&](char a, char b) { return fold(a) == fold(b); });
}

void NTFSVolume::dropOrphan(NTFSItem& item) {
  if (!item.isOrphan()) return;
  const std::string name = orphanName(item.record());
  if (auto s = engine_->remove(Engine::rootRecord(), name); !s) {
    // The name stays until the unmount or the next writable load removes it.
    moduleLogger().error(kOrphanNotRemovedLog, name, s.error().localizedDescription());
    return;
  }
  item.setOrphan(false);
  --orphans_;
  forgetRemovedFile(item.record());
  item.markRemoved();
}

void NTFSVolume::settleOrphan(const NtfsStat& replaced) {
  if (auto held = heldItem(replaced.record)) {
    held->setOrphan(true);
    ++orphans_;
    return;
  }
  const std::string name = orphanName(replaced.record);
  if (auto s = engine_->remove(Engine::rootRecord(), name); !s) {
    // The name stays until the next writable load removes it.
    moduleLogger().error(kOrphanNotRemovedLog, name, s.error().localizedDescription());
    return;
  }
  forgetRemovedFile(replaced.record);
}

void NTFSVolume::removeOrphans() {
  if (!writable_) return;
  std::unique_lock lock(namespaceLock_);
  auto entries = engine_->readDirectory(Engine::rootRecord());
  if (!entries) return;
  uint64_t removed = 0;
  for (const auto& e : *entries) {
    if (!isOrphanName(e.name)) continue;
    if (auto s = engine_->remove(Engine::rootRecord(), e.name); !s) {
      moduleLogger().error(kOrphanNotRemovedLog, e.name, s.error().localizedDescription());
      continue;
    }
    ++removed;
    if (auto held = heldItem(e.stat.record); held && held->isOrphan()) {
      held->setOrphan(false);
      --orphans_;
    }
    forgetRemovedFile(e.stat.record);
  }
  if (removed > 0) moduleLogger().info(kOrphansRemovedLog, std::to_string(removed));
}

}  // namespace fsmodule
