/*
 * Fills an FSKit attribute set from one NtfsStat, deriving type, mode, flags and parent and
 * copying the sizes and times. Ownership comes from the process, not from the volume.
 */
#include "item_attributes.h"

#include <sys/stat.h>
#include <unistd.h>

#include "engine.h"
#include "ntfs_item.h"

namespace fsmodule {

namespace {

constexpr uint32_t kReadAll = 0444;
constexpr uint32_t kReadExecuteAll = 0555;
constexpr uint32_t kAllAccess = 0777;
constexpr uint32_t kOwnerWrite = 0200;

// On a writable volume a directory gets 0755 and a file 0644, or 0444 with the read-only
// attribute. That attribute is not consulted for directories, and symlinks get 0777 whether
// writable or not.
uint32_t mode(fskit::ItemType type, uint32_t flags, bool writable) {
  switch (type) {
    case fskit::ItemType::directory: return S_IFDIR | kReadExecuteAll | (writable ? kOwnerWrite : 0);
    case fskit::ItemType::symlink: return S_IFLNK | kAllAccess;
    default:
      return S_IFREG | kReadAll |
             (writable && (flags & NtfsAttribute::readOnly) == 0 ? kOwnerWrite : 0);
  }
}

// The module process's real user and group, asked once: they never change.
uint32_t processUser() {
  static const uint32_t uid = uint32_t(::getuid());
  return uid;
}

uint32_t processGroup() {
  static const uint32_t gid = uint32_t(::getgid());
  return gid;
}

fskit::ItemID parentID(const NtfsStat& stat) {
  // The root has no parent on the volume, so FSKit's special identifier replaces the stored one.
  if (stat.record == Engine::rootRecord()) return fskit::kItemIDParentOfRoot;
  return itemID(stat.parent);
}

}  // namespace

fskit::ItemAttributes makeAttributes(const NtfsStat& stat, bool writable) {
  const bool root = stat.record == Engine::rootRecord();
  fskit::ItemAttributes a;
  a.type = itemType(stat.kind);
  // Reads the type set on the line above, so the order matters.
  a.mode = mode(*a.type, stat.flags, writable);
  a.linkCount = stat.link_count;
  a.uid = processUser();
  a.gid = processGroup();
  // The root is not reported as hidden, even when its NTFS attribute says so.
  a.flags = (stat.flags & NtfsAttribute::hidden) != 0 && !root ? fskit::kHiddenFlag : 0;
  a.size = stat.size;
  a.allocSize = stat.allocated_size;
  a.fileID = itemID(stat.record);
  a.parentID = parentID(stat);
  a.modifyTime = fskit::TimeSpec{stat.modified_sec, stat.modified_nsec};
  a.changeTime = fskit::TimeSpec{stat.changed_sec, stat.changed_nsec};
  a.accessTime = fskit::TimeSpec{stat.accessed_sec, stat.accessed_nsec};
  a.birthTime = fskit::TimeSpec{stat.created_sec, stat.created_nsec};
  return a;
}

}  // namespace fsmodule
