// The requests that change a directory's contents: create, remove and
// rename (over an existing item too), and the two link requests, which are
// refused: ENOTSUP on a writable volume, EROFS on a read-only one.
//
// Each change drops the snapshots of the directories it touched and keeps
// the item cache true: the item of a file that is gone is marked removed and
// leaves the cache, so that a record given to a new file later never reaches
// the old item. A file that is open when its last name goes, removed or
// replaced, lives on under its orphan name (ntfs_volume_orphans.cpp).
#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "engine_error.h"
#include "fskit/errors.h"
#include "module_logger.h"
#include "name_normalization.h"
#include "ntfs_volume.h"
#include "request_task.h"
#include "utf8.h"

namespace fsmodule {

namespace {

using foundation::failure;

foundation::Error posix(int number) { return fskit::errorForPOSIXError(number); }

bool isPosix(const foundation::Error& error, int number) {
  return error.is(foundation::kPOSIXErrorDomain, number);
}

// Failures of a create that the engine refused before anything was made;
// after any other failure the new item may exist.
bool refusedBeforeMaking(const foundation::Error& error) {
  for (int number : {EEXIST, EINVAL, ENOENT, EROFS, ENOTSUP, ENOSPC})
    if (isPosix(error, number)) return true;
  return false;
}

template <class T>
void refuseLink(const NTFSVolume& volume, fskit::Reply<T> reply) {
  const int number = volume.writable() ? ENOTSUP : EROFS;
  runRequest(std::move(reply), [number]() -> typename fskit::Reply<T>::Result {
    return failure(posix(number));
  });
}

}  // namespace

foundation::Status NTFSVolume::nameOfAnEntry(std::string_view name, const NTFSItem& directory) const {
  if (utf16Length(name) > kMaximumNameLength && utf16Length(normalizedName(name)) > kMaximumNameLength)
    return failure(posix(ENAMETOOLONG));
  if (directory.record() == Engine::rootRecord() && isOrphanName(name)) return failure(posix(ENOENT));
  return {};
}

foundation::Status NTFSVolume::newName(std::string_view normalized, const NTFSItem& directory) const {
  if (utf16Length(normalized) > kMaximumNameLength) return failure(posix(ENAMETOOLONG));
  if (directory.record() == Engine::rootRecord() && isOrphanName(normalized)) return failure(posix(EPERM));
  return {};
}

foundation::Result<ResolvedName> NTFSVolume::resolveName(const fskit::FileName& name,
                                                        const NTFSItem& directory) {
  const auto text = name.string();
  if (!text) return failure(posix(ENOENT));
  if (auto s = nameOfAnEntry(*text, directory); !s) return failure(s.error());
  if (auto found = engine_->lookup(directory.record(), *text)) return ResolvedName{*text, *found};
  std::string normal = normalizedName(*text);
  if (normal == *text) return failure(posix(ENOENT));
  auto found = engine_->lookup(directory.record(), normal);
  if (!found) return failure(found.error());
  return ResolvedName{std::move(normal), *found};
}

std::optional<ResolvedName> NTFSVolume::foundBefore(const NTFSItem& item, const fskit::FileName& name,
                                                    const NTFSItem& directory) const {
  const auto text = name.string();
  if (!text) return std::nullopt;
  auto kept = item.foundName(directory.record(), *text, marks_.mark(item.record(), directory.record()));
  if (!kept) return std::nullopt;
  return ResolvedName{std::move(kept->found), kept->stat};
}

foundation::Result<fskit::ItemAndName> NTFSVolume::create(const fskit::FileName& name,
                                                          fskit::ItemType type,
                                                          const fskit::ItemPointer& directory) {
  auto dir = asNTFSItem(directory);
  const auto text = name.string();
  if (!dir || !text) return failure(posix(EINVAL));
  if (!writable_) return failure(posix(EROFS));
  if (type != fskit::ItemType::file && type != fskit::ItemType::directory) return failure(posix(ENOTSUP));
  if (dir->isRemoved()) return failure(posix(ENOENT));
  const std::string normal = normalizedName(*text);
  if (auto s = newName(normal, *dir); !s) return failure(s.error());
  std::unique_lock lock(namespaceLock_);
  auto made = engine_->create(dir->record(), normal, type == fskit::ItemType::directory);
  if (!made) {
    // A failure after the item was made (reading it back) leaves it in the
    // directory: the snapshot is stale then.
    if (!refusedBeforeMaking(made.error())) dir->noteChange();
    return failure(made.error());
  }
  dir->noteChange();
  marks_.accountFor({dir->record(), made->record}, dir->record());
  auto item = cachedItem(made->record, itemType(made->kind));
  // The engine's stat of the new item holds from this change on: no other
  // request reaches the new record before this one returns it.
  item->keepStat(*made, marks_.mark(made->record));
  return fskit::ItemAndName{std::move(item), name};
}

void NTFSVolume::createItem(fskit::FileName name, fskit::ItemType type, fskit::ItemPointer directory,
                            fskit::SetAttributesRequest, fskit::Reply<fskit::ItemAndName> reply) {
  // The initial attributes are not applied: the engine gives its own times.
  runRequest(std::move(reply), [self = shared_from_this(), name = std::move(name), type,
                                directory = std::move(directory)] {
    return self->create(name, type, directory);
  });
}

foundation::Status NTFSVolume::remove(const fskit::ItemPointer& item, const fskit::FileName& name,
                                      const fskit::ItemPointer& directory) {
  auto ntfsItem = asNTFSItem(item);
  auto dir = asNTFSItem(directory);
  if (!ntfsItem || !dir) return failure(posix(EINVAL));
  if (!writable_) return failure(posix(EROFS));
  if (dir->isRemoved()) return failure(posix(ENOENT));
  std::unique_lock lock(namespaceLock_);
  // The lookup that found the item FSKit passed, when it was of this name
  // and nothing changed since, is what resolving the name would give.
  std::optional<ResolvedName> resolved;
  if (auto kept = foundBefore(*ntfsItem, name, *dir)) {
    resolved = std::move(*kept);
  } else if (auto r = resolveName(name, *dir)) {
    resolved = std::move(*r);
  } else {
    return failure(r.error());
  }
  // The engine removes the entry the name denotes, whichever item FSKit
  // passed. A file open through its item keeps its record: its last name
  // moves to its orphan name in the same change.
  const NtfsStat& stat = resolved->stat;
  const bool lastName = stat.link_count <= 1;
  auto held = heldItem(stat.record);
  if (lastName && held && held->openModes() != 0 && stat.kind != NTFS_KIND_DIRECTORY) {
    if (auto s = engine_->rename(dir->record(), resolved->name, Engine::rootRecord(), orphanName(stat.record)); !s)
      return failure(s.error());
    held->setOrphan(true);
    ++orphans_;
    marks_.accountFor({dir->record(), stat.record, Engine::rootRecord()}, Engine::rootRecord());
  } else {
    if (auto s = engine_->remove(dir->record(), resolved->name); !s) return failure(s.error());
    marks_.accountFor({dir->record(), stat.record});
    if (lastName) forgetRemovedFile(stat.record);
  }
  dir->noteChange();
  return {};
}

void NTFSVolume::removeItem(fskit::ItemPointer item, fskit::FileName name, fskit::ItemPointer directory,
                            fskit::Reply<void> reply) {
  runRequest(std::move(reply), [self = shared_from_this(), item = std::move(item), name = std::move(name),
                                directory = std::move(directory)] {
    return self->remove(item, name, directory);
  });
}

foundation::Status NTFSVolume::rename(const fskit::ItemPointer& sourceDirectory,
                                      const fskit::FileName& sourceName,
                                      const fskit::FileName& destinationName,
                                      const fskit::ItemPointer& destinationDirectory,
                                      const fskit::ItemPointer& overItem) {
  auto from = asNTFSItem(sourceDirectory);
  auto to = asNTFSItem(destinationDirectory);
  const auto newText = destinationName.string();
  if (!from || !to || !newText) return failure(posix(EINVAL));
  if (!writable_) return failure(posix(EROFS));
  if (from->isRemoved() || to->isRemoved()) return failure(posix(ENOENT));
  const std::string newName = normalizedName(*newText);
  if (auto s = this->newName(newName, *to); !s) return failure(s.error());
  std::unique_lock lock(namespaceLock_);
  auto source = resolveName(sourceName, *from);
  if (!source) return failure(source.error());
  auto changed = [&] {
    from->noteChange();
    to->noteChange();
  };

  auto target = resolveName(destinationName, *to);
  if (!target) {
    if (!isPosix(target.error(), ENOENT)) return failure(target.error());
    if (auto s = engine_->rename(from->record(), source->name, to->record(), newName); !s)
      return failure(s.error());
    changed();
    return {};
  }
  const uint64_t record = source->stat.record;
  if (target->stat.record == record) {
    // Two names of one file: within one directory this may be a change of
    // letter case, which the engine makes; two different links of the file
    // stay as they are. The item is never removed.
    if (from->record() != to->record()) return {};
    auto s = engine_->rename(from->record(), source->name, to->record(), newName);
    if (!s && !isPosix(s.error(), EEXIST)) return failure(s.error());
    if (s) changed();
    return {};
  }
  // Nothing FSKit knows to replace: the name is taken.
  if (!asNTFSItem(overItem)) return failure(posix(EEXIST));
  const bool sourceIsDirectory = source->stat.kind == NTFS_KIND_DIRECTORY;
  const bool targetIsDirectory = target->stat.kind == NTFS_KIND_DIRECTORY;
  if (targetIsDirectory && !sourceIsDirectory) return failure(posix(EISDIR));
  if (sourceIsDirectory && !targetIsDirectory) return failure(posix(ENOTDIR));

  // The engine replaces the target in the same change (a directory only
  // when empty), leaving it under its orphan name when that was its last.
  if (auto s = engine_->rename(from->record(), source->name, to->record(), newName); !s)
    return failure(s.error());
  changed();
  if (target->stat.link_count <= 1) settleOrphan(target->stat);
  return {};
}

void NTFSVolume::renameItem(fskit::ItemPointer, fskit::ItemPointer sourceDirectory,
                            fskit::FileName sourceName, fskit::FileName destinationName,
                            fskit::ItemPointer destinationDirectory, fskit::ItemPointer overItem,
                            fskit::Reply<void> reply) {
  // The source is named by its directory and name; the item is not used.
  runRequest(std::move(reply), [self = shared_from_this(), sourceDirectory = std::move(sourceDirectory),
                                sourceName = std::move(sourceName),
                                destinationName = std::move(destinationName),
                                destinationDirectory = std::move(destinationDirectory),
                                overItem = std::move(overItem)] {
    return self->rename(sourceDirectory, sourceName, destinationName, destinationDirectory, overItem);
  });
}

void NTFSVolume::createSymbolicLink(fskit::FileName, fskit::ItemPointer, fskit::SetAttributesRequest,
                                    fskit::FileName, fskit::Reply<fskit::ItemAndName> reply) {
  refuseLink(*this, std::move(reply));
}

void NTFSVolume::createLink(fskit::ItemPointer, fskit::FileName, fskit::ItemPointer,
                            fskit::Reply<fskit::FileName> reply) {
  refuseLink(*this, std::move(reply));
}

}  // namespace fsmodule
