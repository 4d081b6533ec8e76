/*
 * Answers the requests made on a loaded volume. The callback methods move their arguments into
 * tasks for runRequest, and the longer ones pass on to a body such as lookup, enumerate or
 * attributes that returns a value or an error. Items live in one map from record number to item
 * under its own lock, so requests for a cached record share one object. A lookup leaves the
 * engine's stat in the item with a mark, and attribute requests reuse it while the mark holds.
 * Deactivation and unmount remove leftover orphans and then mark a writable volume clean.
 */
#include "ntfs_volume.h"

#include <cerrno>
#include <string>

#include "engine_error.h"
#include "fskit/errors.h"
#include "item_attributes.h"
#include "module_logger.h"
#include "name_normalization.h"
#include "request_task.h"

namespace fsmodule {

namespace {

using foundation::failure;

foundation::Error posix(int number) { return fskit::errorForPOSIXError(number); }

// An engine that reports a cluster size of 0 is taken to count in sectors.
constexpr uint64_t kFallbackBlockSize = 512;
// Indexed by the enumeration position, so "." is entry 0 and ".." is entry 1.
constexpr std::string_view kDotNames[] = {".", ".."};

}  // namespace

// Gives null for a null pointer as well as for an item of another class, so callers test the
// result once before using it.
std::shared_ptr<NTFSItem> asNTFSItem(const fskit::ItemPointer& item) {
  return std::dynamic_pointer_cast<NTFSItem>(item);
}

NTFSVolume::NTFSVolume(std::shared_ptr<Engine> engine, const NtfsVolumeInfo& info, bool writable,
                       fskit::VolumeIdentifier volumeID, fskit::FileName volumeName)
    : fskit::Volume(volumeID, std::move(volumeName)),
      engine_(std::move(engine)),
      info_(info),
      writable_(writable) {}

fskit::SupportedCapabilities NTFSVolume::supportedVolumeCapabilities() const {
  fskit::SupportedCapabilities c;
  // Item IDs are record numbers, the root aside, and a removed file's number may go to a new file,
  // so an ID does not name one file for good.
  c.supportsPersistentObjectIDs = false;
  c.supports64BitObjectIDs = true;
  c.supports2TBFiles = true;
  c.supportsFastStatFS = true;
  c.supportsHardLinks = true;
  c.supportsSymbolicLinks = true;
  c.supportsSparseFiles = true;
  c.supportsHiddenFiles = true;
  c.caseFormat = fskit::CaseFormat::insensitiveCasePreserving;
  c.doesNotSupportSettingFilePermissions = true;
  return c;
}

fskit::StatFSResult NTFSVolume::volumeStatistics() const {
  fskit::StatFSResult s{std::string(kFileSystemTypeName)};
  // The block counts below divide by this, so it must not be 0.
  s.blockSize = info_.cluster_size != 0 ? info_.cluster_size : kFallbackBlockSize;
  s.ioSize = kIOSize;
  s.totalBytes = info_.total_bytes;
  // The figure read at load is the fallback. A writable volume asks the engine for the present
  // one, and if that call fails the loaded figure stands.
  uint64_t free = info_.free_bytes;
  if (writable_) {
    uint64_t now = 0;
    if (ntfs_free_bytes(engine_->handle(), &now) == 0) free = now;
  }
  // Free space is never reported above the total.
  free = std::min(free, s.totalBytes);
  // Block counts round down while byte counts stay exact. With 4096-byte blocks, 10000 bytes in
  // total and 5000 free give 2 blocks, 1 free and 1 used, beside 5000 used bytes. The cap on free
  // space above keeps the unsigned subtractions from wrapping.
  s.totalBlocks = s.totalBytes / s.blockSize;
  s.freeBlocks = free / s.blockSize;
  s.availableBlocks = s.freeBlocks;
  s.usedBlocks = s.totalBlocks - s.freeBlocks;
  s.freeBytes = free;
  s.availableBytes = free;
  s.usedBytes = s.totalBytes - free;
  return s;
}

fskit::MountOptions NTFSVolume::requestedMountOptions() const {
  return writable_ ? 0 : fskit::MountOption::readOnly;
}

// The type matters only when a new item is made; an item already in the map keeps the type it was
// created with.
std::shared_ptr<NTFSItem> NTFSVolume::cachedItem(uint64_t record, fskit::ItemType type) {
  std::lock_guard lock(itemsLock_);
  // This may add an empty slot, which is filled before the lock is released, so other threads
  // never see a null item in the map.
  auto& slot = items_[record];
  // A removed file's item never stands for the record's next file.
  if (!slot || slot->isRemoved()) slot = std::make_shared<NTFSItem>(record, type);
  return slot;
}

// Unlike cachedItem, this never creates an item: null means that none is held for the record.
std::shared_ptr<NTFSItem> NTFSVolume::heldItem(uint64_t record) const {
  std::lock_guard lock(itemsLock_);
  auto it = items_.find(record);
  return it == items_.end() ? nullptr : it->second;
}

void NTFSVolume::forgetRemovedFile(uint64_t record) {
  std::lock_guard lock(itemsLock_);
  auto it = items_.find(record);
  if (it == items_.end()) return;
  // Marked before it leaves the map: requests that still hold the item then fail with ENOENT,
  // while the record number is free for a new item.
  it->second->markRemoved();
  items_.erase(it);
}

// The address is compared, not just the record. If item A of record 50 is reclaimed after item B
// has taken the slot, B stays in the map.
void NTFSVolume::forgetItem(const NTFSItem& item) {
  std::lock_guard lock(itemsLock_);
  auto it = items_.find(item.record());
  if (it != items_.end() && it->second.get() == &item) items_.erase(it);
}

// Drops whichever item holds the record and, unlike forgetRemovedFile, does not mark it removed.
void NTFSVolume::forgetItem(uint64_t record) {
  std::lock_guard lock(itemsLock_);
  items_.erase(record);
}

size_t NTFSVolume::cachedItemCount() const {
  std::lock_guard lock(itemsLock_);
  return items_.size();
}

fskit::ItemAttributes NTFSVolume::makeAttributes(const NtfsStat& stat) const {
  // The qualified name selects the free function; the bare one would find this member instead.
  return fsmodule::makeAttributes(stat, writable_);
}

// A failure is only logged, so deactivate and unmount still succeed. The tally is raised before
// the call and therefore counts attempts.
void NTFSVolume::markClean() {
  if (!writable_) return;
  engine_->tally().add(TallyKey::markClean);
  if (const int32_t code = ntfs_mark_clean(engine_->handle()); code != 0)
    moduleLogger().error(kMarkCleanFailedUserLog, engineError(code).localizedDescription());
}

void NTFSVolume::activate(fskit::TaskOptions, fskit::Reply<fskit::ItemPointer> reply) {
  // Capturing a shared pointer to the volume keeps it alive until the task has run.
  runRequest(std::move(reply), [self = shared_from_this()]() -> foundation::Result<fskit::ItemPointer> {
    moduleLogger().info(kActivateLog);
    return self->cachedItem(Engine::rootRecord(), fskit::ItemType::directory);
  });
}

void NTFSVolume::mount(fskit::TaskOptions options, fskit::Reply<void> reply) {
  runRequest(std::move(reply), [options = std::move(options)]() -> foundation::Status {
    moduleLogger().info(kMountLog, options.description());
    return {};
  });
}

foundation::Status NTFSVolume::synchronizeBody(fskit::SyncFlags flags) {
  if (!writable_) return {};
  engine_->tally().add(std::string(TallyKey::syncFlagsPrefix) + std::to_string(flags));
  // Without a commit timer every flag, noWait included, marks the volume clean. Unlike in
  // markClean, an error here reaches the caller.
  if (!engine_->hasCommitTimer()) {
    engine_->tally().add(TallyKey::markClean);
    if (const int32_t code = ntfs_mark_clean(engine_->handle()); code != 0)
      return failure(engineError(code));
    return {};
  }
  // With a commit timer, noWait returns without calling the engine, and the other flags go through
  // ntfs_sync.
  if (flags == fskit::SyncFlag::noWait) return {};
  engine_->tally().add(TallyKey::sync);
  if (const int32_t code = ntfs_sync(engine_->handle()); code != 0) return failure(engineError(code));
  return {};
}

void NTFSVolume::synchronize(fskit::SyncFlags flags, fskit::Reply<void> reply) {
  runRequest(std::move(reply),
             [self = shared_from_this(), flags] { return self->synchronizeBody(flags); });
}

void NTFSVolume::deactivate(fskit::DeactivateOptions, fskit::Reply<void> reply) {
  runRequest(std::move(reply), [self = shared_from_this()]() -> foundation::Status {
    moduleLogger().info(kDeactivateLog);
    // Items still open when the volume goes: their orphan names go now.
    if (self->orphans_ > 0) self->removeOrphans();
    // Comes last because removing orphans changes the volume, which must not happen after it has
    // been marked clean.
    self->markClean();
    return {};
  });
}

void NTFSVolume::unmount(fskit::Reply<void> reply) {
  runRequest(std::move(reply), [self = shared_from_this()]() -> foundation::Status {
    moduleLogger().info(kUnmountLog);
    // Same closing steps and order as in deactivate; the removal is skipped when no orphans are
    // counted.
    if (self->orphans_ > 0) self->removeOrphans();
    self->markClean();
    return {};
  });
}

void NTFSVolume::reclaimItem(fskit::ItemPointer item, fskit::Reply<void> reply) {
  runRequest(std::move(reply), [self = shared_from_this(), item = std::move(item)]() -> foundation::Status {
    auto ntfsItem = asNTFSItem(item);
    // An item of another class has nothing to release here, so reclaiming it succeeds.
    if (!ntfsItem) return {};
    if (ntfsItem->isOrphan()) {
      // Held exclusively, so that no lookup, which holds this lock shared, runs while the orphan
      // name goes.
      std::unique_lock lock(self->namespaceLock_);
      self->dropOrphan(*ntfsItem);
    }
    self->forgetItem(*ntfsItem);
    return {};
  });
}

// Tries three sources in turn: an earlier finding that still holds, the engine with the name as
// asked, and the engine with the normalised name. The reply carries the name as asked, whichever
// form matched.
foundation::Result<fskit::ItemAndName> NTFSVolume::lookup(const fskit::FileName& name,
                                                          const fskit::ItemPointer& directory) {
  auto dir = asNTFSItem(directory);
  const auto text = name.string();
  if (!dir || !text || dir->isRemoved()) return failure(posix(ENOENT));
  // The item found and the cache entry handed out agree with every change
  // of names made before or after, never one made in between.
  std::shared_lock lock(namespaceLock_);
  if (auto s = nameOfAnEntry(*text, *dir); !s) return failure(s.error());
  // A lookup of this name whose finding still holds answers again.
  if (const auto record = foundNames_.record(dir->record(), *text)) {
    // The index yields only a record number. The item may since have been reclaimed or removed, or
    // have kept a different finding, so it must confirm the directory, the name and the mark
    // itself.
    auto held = heldItem(*record);
    if (held && !held->isRemoved() && held->foundName(dir->record(), *text, marks_.mark(*record, dir->record())))
      return fskit::ItemAndName{std::move(held), name};
  }
  // Read before the call; the record's slots after it (only a change no
  // one accounts for may run in between).
  const uint64_t unaccounted = marks_.unaccounted();
  auto found = engine_->lookup(dir->record(), *text);
  std::string normal;
  if (!found) {
    // If "e" followed by U+0301 is asked for and the volume stores U+00E9, the first lookup misses
    // and this one finds it. A name that is already normalised would only repeat the same lookup,
    // so the first error stands.
    normal = normalizedName(*text);
    if (normal == *text) return failure(found.error());
    found = engine_->lookup(dir->record(), normal);
    if (!found) return failure(found.error());
  }
  // The engine did find these records, but they are reported as missing.
  if (found->record <= kLastSystemRecord) return failure(posix(ENOENT));
  auto item = cachedItem(found->record, itemType(found->kind));
  // The mark joins the count read before the call to the slots read now. If an unaccounted change
  // ran in between, the older count no longer matches later and the stat is not reused.
  item->keepFoundStat(*found, marks_.markSince(unaccounted, found->record, dir->record()), dir->record(), *text,
                      normal.empty() ? *text : normal);
  // Noted after the item holds the finding, because the quick path above relies on the item to
  // confirm it.
  foundNames_.note(dir->record(), *text, found->record);
  return fskit::ItemAndName{std::move(item), name};
}

void NTFSVolume::lookupItem(fskit::FileName name, fskit::ItemPointer directory,
                            fskit::Reply<fskit::ItemAndName> reply) {
  runRequest(std::move(reply), [self = shared_from_this(), name = std::move(name),
                                directory = std::move(directory)] {
    return self->lookup(name, directory);
  });
}

// A cookie is the position of the next entry to pack, with the dot entries counted first. Without
// attributes, three files give five positions: cookie 4 means listing entry 2, which is packed
// with 5 as its next cookie.
foundation::Result<fskit::DirectoryVerifier> NTFSVolume::enumerate(
    const fskit::ItemPointer& directory, fskit::DirectoryCookie cookie,
    fskit::DirectoryVerifier verifier, bool withAttributes, fskit::DirectoryEntryPacker& packer) {
  auto dir = asNTFSItem(directory);
  if (!dir || dir->type() != fskit::ItemType::directory) return failure(posix(ENOTDIR));
  if (dir->isRemoved()) return failure(posix(ENOENT));

  // The snapshot this enumeration walks: a new one from the beginning, else
  // the one its verifier names. A caller that kept no verifier continues
  // with the current one.
  const fskit::DirectoryVerifier current = dir->verifier();
  // A start from the beginning ignores the verifier passed in and uses the current one.
  const bool fromStart = cookie == fskit::kDirectoryCookieInitial;
  const fskit::DirectoryVerifier used =
      fromStart || verifier == fskit::kDirectoryVerifierInitial ? current : verifier;
  // A start from the beginning never reuses a kept snapshot, even under an unchanged verifier; its
  // fresh reading replaces that one.
  NTFSItem::Listing listing = fromStart ? nullptr : dir->listing(used);
  // The dot entries appear only when no attributes are asked for. This shifts every position by
  // two, so one enumeration must keep to the same form throughout.
  const uint64_t dots = withAttributes ? 0 : 2;
  if (!listing && !fromStart) {
    // Asked again past the end of an enumeration that has ended.
    if (auto length = dir->endedLength(used); length && cookie >= dots + *length) return used;
  }
  if (!listing) {
    // The directory changed since this enumeration began and its snapshot is
    // gone: its cookies mean nothing in a new listing.
    if (used != current) return failure(fskit::fskitError(fskit::kErrorInvalidDirectoryCookie));
    // Also reached in mid-enumeration when the snapshot is gone but the verifier is still current.
    // The verifier was taken before this read, so a change noted in between leaves the listing
    // under the older number.
    auto entries = engine_->readDirectory(dir->record());
    if (!entries) return failure(entries.error());
    // Filtered before the snapshot is kept, so positions count only visible entries. Other
    // directories need no filter, as orphan names live in the root.
    if (dir->record() == Engine::rootRecord())
      std::erase_if(*entries, [](const DirectoryEntry& e) { return isOrphanName(e.name); });
    listing = std::make_shared<const std::vector<DirectoryEntry>>(std::move(*entries));
    dir->keepListing(used, listing);
  }

  const uint64_t total = dots + listing->size();
  const fskit::ItemID ownID = itemID(dir->record());
  // A cookie at or past the total packs nothing and falls through to the end.
  for (uint64_t i = cookie; i < total; ++i) {
    bool packed;
    if (i < dots) {
      packed = packer.packEntry(fskit::FileName(kDotNames[i]), fskit::ItemType::directory, ownID,
                                i + 1, nullptr);
    } else {
      const DirectoryEntry& entry = (*listing)[i - dots];
      std::optional<fskit::ItemAttributes> attributes;
      if (withAttributes) attributes = makeAttributes(entry.stat);
      packed = packer.packEntry(fskit::FileName(entry.name), itemType(entry.stat.kind),
                                itemID(entry.stat.record), i + 1,
                                attributes ? &*attributes : nullptr);
    }
    // No room: this entry starts the next call, from the same snapshot.
    if (!packed) return used;
  }
  // Reached only when no entry was refused. After three files and two dot entries, a further call
  // with cookie 5 is answered from the kept length alone.
  dir->endListing(used, listing->size());
  return used;
}

void NTFSVolume::enumerateDirectory(fskit::ItemPointer directory, fskit::DirectoryCookie startingAt,
                                    fskit::DirectoryVerifier verifier,
                                    std::optional<fskit::GetAttributesRequest> attributes,
                                    std::shared_ptr<fskit::DirectoryEntryPacker> packer,
                                    fskit::Reply<fskit::DirectoryVerifier> reply) {
  // Only whether attributes were asked for is passed on, not which ones.
  runRequest(std::move(reply), [self = shared_from_this(), directory = std::move(directory),
                                startingAt, verifier, withAttributes = attributes.has_value(),
                                packer = std::move(packer)] {
    return self->enumerate(directory, startingAt, verifier, withAttributes, *packer);
  });
}

// Uses the stat kept in the item while its mark holds and asks the engine otherwise; a stat
// fetched here is not kept.
foundation::Result<fskit::ItemAttributes> NTFSVolume::attributes(const fskit::ItemPointer& item) {
  auto ntfsItem = asNTFSItem(item);
  if (!ntfsItem) return failure(posix(EINVAL));
  if (ntfsItem->isRemoved()) return failure(posix(ENOENT));
  NtfsStat stat{};
  if (auto kept = ntfsItem->keptStat(marks_.mark(ntfsItem->record()))) {
    // A copy, so clearing the link count of an orphan below leaves the kept stat as it was.
    stat = *kept;
  } else if (const int32_t code = ntfs_stat(engine_->handle(), ntfsItem->record(), &stat); code != 0) {
    return failure(engineError(code));
  }
  // An orphan has no name left that FSKit knows.
  if (ntfsItem->isOrphan()) stat.link_count = 0;
  return makeAttributes(stat);
}

void NTFSVolume::getAttributes(fskit::GetAttributesRequest, fskit::ItemPointer item,
                               fskit::Reply<fskit::ItemAttributes> reply) {
  runRequest(std::move(reply),
             [self = shared_from_this(), item = std::move(item)] { return self->attributes(item); });
}

// The checks come before any change. The changes run one after another, so if setting the times
// fails, a new size already set remains.
foundation::Result<fskit::ItemAttributes> NTFSVolume::changeAttributes(
    fskit::SetAttributesRequest& request, const fskit::ItemPointer& item) {
  auto ntfsItem = asNTFSItem(item);
  if (!ntfsItem) return failure(posix(EINVAL));
  if (!writable_) return failure(posix(EROFS));
  if (ntfsItem->isRemoved()) return failure(posix(ENOENT));
  // The size goes before the times: a resize made afterwards could replace the modify time just
  // asked for.
  if (request.size) {
    if (ntfsItem->type() == fskit::ItemType::directory) return failure(posix(EISDIR));
    if (auto s = engine_->setSize(ntfsItem->record(), *request.size); !s) return failure(s.error());
  }
  if (request.birthTime || request.modifyTime || request.accessTime) {
    // The change time is the engine's to set.
    if (auto s = engine_->setTimes(ntfsItem->record(), request.birthTime, request.modifyTime,
                                   request.accessTime);
        !s)
      return failure(s.error());
  }
  // Set only after the requested changes have succeeded, and to the same value whatever the
  // request held.
  request.consumedAttributes = kConsumedAttributes;
  return attributes(item);
}

void NTFSVolume::setAttributes(std::shared_ptr<fskit::SetAttributesRequest> request,
                               fskit::ItemPointer item, fskit::Reply<fskit::ItemAttributes> reply) {
  // The request is shared, not copied, so other holders of it can see the consumedAttributes set
  // by the body.
  runRequest(std::move(reply), [self = shared_from_this(), request = std::move(request),
                                item = std::move(item)] {
    return self->changeAttributes(*request, item);
  });
}

void NTFSVolume::readSymbolicLink(fskit::ItemPointer item, fskit::Reply<fskit::FileName> reply) {
  runRequest(std::move(reply), [self = shared_from_this(),
                                item = std::move(item)]() -> foundation::Result<fskit::FileName> {
    auto ntfsItem = asNTFSItem(item);
    // The type is tested first, so a removed item that is no link gives EINVAL, not ENOENT.
    if (!ntfsItem || ntfsItem->type() != fskit::ItemType::symlink) return failure(posix(EINVAL));
    if (ntfsItem->isRemoved()) return failure(posix(ENOENT));
    // The target is read from the engine on each call; the item keeps no copy.
    auto target = self->engine_->readLink(ntfsItem->record());
    if (!target) return failure(target.error());
    return fskit::FileName(*target);
  });
}

}  // namespace fsmodule
