// The requests that change a directory's contents: create, remove and
// rename (over an existing item too), and the two link requests, which are
// refused: ENOTSUP on a writable volume, EROFS on a read-only one.
//
// Each change drops the snapshots of the directories it touched and keeps
// the item cache true: the item of a file that is gone is marked removed and
// leaves the cache, so that a record given to a new file later never reaches
// the old item.
#include <cerrno>
#include <string>

#include "engine_error.h"
#include "fskit/errors.h"
#include "module_logger.h"
#include "name_normalization.h"
#include "ntfs_volume.h"
#include "request_task.h"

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

foundation::Result<ResolvedName> NTFSVolume::resolveName(const fskit::FileName& name,
                                                        const NTFSItem& directory) {
  const auto text = name.string();
  if (!text) return failure(posix(ENOENT));
  if (auto found = engine_->lookup(directory.record(), *text)) return ResolvedName{*text, *found};
  std::string normal = normalizedName(*text);
  if (normal == *text) return failure(posix(ENOENT));
  auto found = engine_->lookup(directory.record(), normal);
  if (!found) return failure(found.error());
  return ResolvedName{std::move(normal), *found};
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
  auto made = engine_->create(dir->record(), normalizedName(*text), type == fskit::ItemType::directory);
  if (!made) {
    // A failure after the item was made (reading it back) leaves it in the
    // directory: the snapshot is stale then.
    if (!refusedBeforeMaking(made.error())) dir->noteChange();
    return failure(made.error());
  }
  dir->noteChange();
  return fskit::ItemAndName{cachedItem(made->record, itemType(made->kind)), name};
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
  auto resolved = resolveName(name, *dir);
  if (!resolved) return failure(resolved.error());
  if (auto s = engine_->remove(dir->record(), resolved->name); !s) return failure(s.error());
  dir->noteChange();
  // The engine removed the entry the name denotes, whichever item FSKit
  // passed; the file itself is gone with its last name.
  if (resolved->stat.link_count <= 1) forgetRemovedFile(resolved->stat.record);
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
  auto source = resolveName(sourceName, *from);
  if (!source) return failure(source.error());
  const std::string newName = normalizedName(*newText);
  auto changed = [&] {
    from->noteChange();
    to->noteChange();
  };

  if (!asNTFSItem(overItem)) {
    // Nothing to replace: the engine refuses a name that exists.
    if (auto s = engine_->rename(from->record(), source->name, to->record(), newName); !s)
      return failure(s.error());
    changed();
    return {};
  }

  auto target = resolveName(destinationName, *to);
  if (!target) return failure(target.error());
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
  const bool sourceIsDirectory = source->stat.kind == NTFS_KIND_DIRECTORY;
  const bool targetIsDirectory = target->stat.kind == NTFS_KIND_DIRECTORY;
  if (targetIsDirectory && !sourceIsDirectory) return failure(posix(EISDIR));
  if (sourceIsDirectory && !targetIsDirectory) return failure(posix(ENOTDIR));
  if (targetIsDirectory) {
    auto entries = engine_->readDirectory(target->stat.record);
    if (!entries) return failure(entries.error());
    if (!entries->empty()) return failure(posix(ENOTEMPTY));
  }

  // The target stays until the rename has succeeded: it moves aside first,
  // is removed after, and comes back when the rename fails.
  const std::string aside = std::string(kReplacedPrefix) + std::to_string(target->stat.record) + "-" +
                            std::to_string(replacedCounter_.fetch_add(1));
  if (auto s = engine_->rename(to->record(), target->name, to->record(), aside); !s)
    return failure(s.error());
  auto restore = [&] {
    if (auto back = engine_->rename(to->record(), aside, to->record(), target->name); !back)
      moduleLogger().error(kRestoreFailedLog, target->name, back.error().localizedDescription());
    changed();
  };
  if (auto s = engine_->rename(from->record(), source->name, to->record(), newName); !s) {
    restore();
    return failure(s.error());
  }
  if (auto s = engine_->remove(to->record(), aside); !s) {
    // Undo the rename too, so that the failure changes nothing.
    if (auto back = engine_->rename(to->record(), newName, from->record(), source->name); !back)
      moduleLogger().error(kRestoreFailedLog, source->name, back.error().localizedDescription());
    restore();
    return failure(s.error());
  }
  changed();
  if (target->stat.link_count <= 1) forgetRemovedFile(target->stat.record);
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
