// The FSKit volume of one mounted NTFS volume: its fixed properties and
// capabilities, statfs, the life-cycle requests, the item cache and the
// reading side of the namespace (lookup, enumeration, attributes, links).
//
// Item identifiers are record numbers, except that the root is 2 and its
// parent 1. Requests run as tasks; engine calls need no lock here, the
// engine's handle serialises what must be.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "change_marks.h"
#include "engine.h"
#include "found_names.h"
#include "fskit/volume.h"
#include "ntfs_ffi.h"
#include "ntfs_item.h"

namespace fsmodule {

inline constexpr std::string_view kFileSystemTypeName = "varnontfs";
inline constexpr uint64_t kIOSize = 1 << 20;
// Records up to this one are the system files and the root; lookups hide them.
inline constexpr uint64_t kLastSystemRecord = 23;

inline constexpr std::string_view kActivateLog = "activate";
inline constexpr std::string_view kMountLog = "mount options %{public}s";
inline constexpr std::string_view kDeactivateLog = "deactivate";
inline constexpr std::string_view kUnmountLog = "unmount";
inline constexpr std::string_view kMarkCleanFailedUserLog = "dirty 표시를 지우지 못했다: %{public}s";

// What set-attributes reports as consumed: mode, uid, gid, flags, size and
// the access, modify and birth times. Mode, uid, gid and flags are accepted
// without being applied.
inline constexpr fskit::ItemAttributeMask kConsumedAttributes =
    fskit::ItemAttribute::mode | fskit::ItemAttribute::uid | fskit::ItemAttribute::gid |
    fskit::ItemAttribute::flags | fskit::ItemAttribute::size | fskit::ItemAttribute::accessTime |
    fskit::ItemAttribute::modifyTime | fskit::ItemAttribute::birthTime;

// The name under which the engine finds an entry, and what it found.
struct ResolvedName {
  std::string name;
  NtfsStat stat;
};

// A named stream that stands for an extended attribute: its name as the
// engine gave it, and its size.
using FoundStream = std::optional<StreamEntry>;

// Names are at most this many UTF-16 units; a longer new name is
// ENAMETOOLONG.
inline constexpr uint32_t kMaximumNameLength = 255;

// Items that lose their last name while FSKit may still ask after them (a
// file removed while open, an item replaced by a rename) live on under their
// orphan names in the root until reclaimed: the prefix, then the record
// number in decimal. Such names are the module's
// own: lookups and listings of the root never show them, no request may make
// one, and those left by a mount that ended without removing them are
// removed at the next writable load.
inline constexpr std::string_view kOrphanPrefix = NTFS_ORPHAN_PREFIX;
inline constexpr std::string_view kOrphanNotRemovedLog = "could not remove %{public}s: %{public}s";
inline constexpr std::string_view kOrphansRemovedLog = "removed %{public}s orphaned items";

class NTFSVolume : public fskit::Volume,
                   public fskit::VolumeOperations,
                   public fskit::OpenCloseOperations,
                   public fskit::ReadWriteOperations,
                   public fskit::XattrOperations,
                   public std::enable_shared_from_this<NTFSVolume> {
 public:
  NTFSVolume(std::shared_ptr<Engine> engine, const NtfsVolumeInfo& info, bool writable,
             fskit::VolumeIdentifier volumeID, fskit::FileName volumeName);

  Engine& engine() const { return *engine_; }
  const std::shared_ptr<Engine>& sharedEngine() const { return engine_; }
  const NtfsVolumeInfo& info() const { return info_; }
  bool writable() const { return writable_; }
  bool xattrOperationsInhibited() const override { return xattrOperationsInhibited_; }
  void setXattrOperationsInhibited(bool inhibited) override { xattrOperationsInhibited_ = inhibited; }

  fskit::SupportedCapabilities supportedVolumeCapabilities() const override;
  fskit::StatFSResult volumeStatistics() const override;
  uint32_t maximumLinkCount() const override { return 1024; }
  uint32_t maximumNameLength() const override { return kMaximumNameLength; }
  uint32_t maximumFileSizeInBits() const override { return 53; }
  bool restrictsOwnershipChanges() const override { return true; }
  bool truncatesLongNames() const override { return false; }
  fskit::MountOptions requestedMountOptions() const override;

  void activate(fskit::TaskOptions options, fskit::Reply<fskit::ItemPointer> reply) override;
  void mount(fskit::TaskOptions options, fskit::Reply<void> reply) override;
  void synchronize(fskit::SyncFlags flags, fskit::Reply<void> reply) override;
  void deactivate(fskit::DeactivateOptions options, fskit::Reply<void> reply) override;
  void unmount(fskit::Reply<void> reply) override;
  void reclaimItem(fskit::ItemPointer item, fskit::Reply<void> reply) override;

  void lookupItem(fskit::FileName name, fskit::ItemPointer directory,
                  fskit::Reply<fskit::ItemAndName> reply) override;
  void enumerateDirectory(fskit::ItemPointer directory, fskit::DirectoryCookie startingAt,
                          fskit::DirectoryVerifier verifier,
                          std::optional<fskit::GetAttributesRequest> attributes,
                          std::shared_ptr<fskit::DirectoryEntryPacker> packer,
                          fskit::Reply<fskit::DirectoryVerifier> reply) override;
  void getAttributes(fskit::GetAttributesRequest request, fskit::ItemPointer item,
                     fskit::Reply<fskit::ItemAttributes> reply) override;
  void setAttributes(std::shared_ptr<fskit::SetAttributesRequest> request, fskit::ItemPointer item,
                     fskit::Reply<fskit::ItemAttributes> reply) override;
  void readSymbolicLink(fskit::ItemPointer item, fskit::Reply<fskit::FileName> reply) override;

  void createItem(fskit::FileName name, fskit::ItemType type, fskit::ItemPointer directory,
                  fskit::SetAttributesRequest attributes,
                  fskit::Reply<fskit::ItemAndName> reply) override;
  void createSymbolicLink(fskit::FileName name, fskit::ItemPointer directory,
                          fskit::SetAttributesRequest attributes, fskit::FileName contents,
                          fskit::Reply<fskit::ItemAndName> reply) override;
  void createLink(fskit::ItemPointer item, fskit::FileName name, fskit::ItemPointer directory,
                  fskit::Reply<fskit::FileName> reply) override;
  void removeItem(fskit::ItemPointer item, fskit::FileName name, fskit::ItemPointer directory,
                  fskit::Reply<void> reply) override;
  void renameItem(fskit::ItemPointer item, fskit::ItemPointer sourceDirectory,
                  fskit::FileName sourceName, fskit::FileName destinationName,
                  fskit::ItemPointer destinationDirectory, fskit::ItemPointer overItem,
                  fskit::Reply<void> reply) override;

  void openItem(fskit::ItemPointer item, fskit::OpenModes modes, fskit::Reply<void> reply) override;
  void closeItem(fskit::ItemPointer item, fskit::OpenModes keepingModes,
                 fskit::Reply<void> reply) override;
  void read(fskit::ItemPointer item, int64_t offset, size_t length,
            std::shared_ptr<fskit::MutableFileDataBuffer> buffer,
            fskit::Reply<size_t> reply) override;
  void write(fskit::Bytes contents, fskit::ItemPointer item, int64_t offset,
             fskit::Reply<size_t> reply) override;
  void listXattrs(fskit::ItemPointer item, fskit::Reply<std::vector<fskit::FileName>> reply) override;
  void getXattr(fskit::FileName name, fskit::ItemPointer item, fskit::Reply<fskit::Bytes> reply) override;
  void setXattr(fskit::FileName name, std::optional<fskit::Bytes> data, fskit::ItemPointer item,
                fskit::SetXattrPolicy policy, fskit::Reply<void> reply) override;

  // The item of a record: the cached one, or a new one of this type.
  std::shared_ptr<NTFSItem> cachedItem(uint64_t record, fskit::ItemType type);
  // Removes the cache entry only when it is this very item.
  void forgetItem(const NTFSItem& item);
  // Removes whatever entry the record has.
  void forgetItem(uint64_t record);
  size_t cachedItemCount() const;

  fskit::ItemAttributes makeAttributes(const NtfsStat& stat) const;
  // Ends the write session on a writable volume; a failure is only logged.
  void markClean();

  // The bodies of the requests above, run inside their tasks.
  foundation::Result<fskit::ItemAndName> lookup(const fskit::FileName& name,
                                                const fskit::ItemPointer& directory);
  foundation::Result<fskit::DirectoryVerifier> enumerate(
      const fskit::ItemPointer& directory, fskit::DirectoryCookie cookie,
      fskit::DirectoryVerifier verifier, bool withAttributes,
      fskit::DirectoryEntryPacker& packer);
  foundation::Result<fskit::ItemAttributes> attributes(const fskit::ItemPointer& item);
  foundation::Result<fskit::ItemAttributes> changeAttributes(fskit::SetAttributesRequest& request,
                                                             const fskit::ItemPointer& item);
  foundation::Status synchronizeBody(fskit::SyncFlags flags);

  foundation::Result<size_t> readBody(const fskit::ItemPointer& item, int64_t offset,
                                      size_t length, fskit::MutableFileDataBuffer& buffer);
  foundation::Result<size_t> writeBody(const fskit::Bytes& contents, const fskit::ItemPointer& item,
                                       int64_t offset);
  foundation::Result<std::vector<fskit::FileName>> xattrNames(const fskit::ItemPointer& item);
  foundation::Result<fskit::Bytes> xattr(const fskit::FileName& name, const fskit::ItemPointer& item);
  foundation::Status changeXattr(const fskit::FileName& name, const std::optional<fskit::Bytes>& data,
                                 const fskit::ItemPointer& item, fskit::SetXattrPolicy policy);
  // The stream that stands for the attribute, or none.
  foundation::Result<FoundStream> findStream(const fskit::FileName& name, const NTFSItem& item);

  foundation::Result<fskit::ItemAndName> create(const fskit::FileName& name, fskit::ItemType type,
                                                const fskit::ItemPointer& directory);
  foundation::Status remove(const fskit::ItemPointer& item, const fskit::FileName& name,
                            const fskit::ItemPointer& directory);
  foundation::Status rename(const fskit::ItemPointer& sourceDirectory,
                            const fskit::FileName& sourceName,
                            const fskit::FileName& destinationName,
                            const fskit::ItemPointer& destinationDirectory,
                            const fskit::ItemPointer& overItem);
  // The name form under which the engine finds the entry: as given, else
  // its normalised form; ENOENT when neither is there (an orphan name in the
  // root too), ENAMETOOLONG for a name no entry can have.
  foundation::Result<ResolvedName> resolveName(const fskit::FileName& name, const NTFSItem& directory);
  // What resolveName would give now, known without the engine: the lookup
  // that found `item` was of this name in this directory, and the volume has
  // not changed since. None otherwise.
  std::optional<ResolvedName> foundBefore(const NTFSItem& item, const fskit::FileName& name,
                                          const NTFSItem& directory) const;

  // ENAMETOOLONG for a name that no entry can have (too long in either
  // form), ENOENT for an orphan name in the root: the checks of a name
  // looked up.
  foundation::Status nameOfAnEntry(std::string_view name, const NTFSItem& directory) const;
  // ENAMETOOLONG for a new name too long, EPERM for an orphan name in the
  // root: the checks of a name given to the engine as new.
  foundation::Status newName(std::string_view normalized, const NTFSItem& directory) const;

  // Removes every orphan name from the root (at a writable load: those of a
  // mount that ended with items still open). Failures are logged.
  void removeOrphans();

 private:
  std::shared_ptr<Engine> engine_;
  // Which kept stats still hold; create and remove account for their changes.
  ChangeMarks marks_{*engine_};
  // What lookups found, so that one whose finding still holds asks the
  // engine nothing.
  FoundNames foundNames_;
  const NtfsVolumeInfo info_;
  const bool writable_;
  // The file of a record is gone (its last name was removed): its cached
  // item is marked removed and leaves the cache.
  void forgetRemovedFile(uint64_t record);
  // The cached item of a record, or null.
  std::shared_ptr<NTFSItem> heldItem(uint64_t record) const;
  // The engine left a replaced item under its orphan name: an item FSKit
  // holds keeps it until reclaimed, anything else goes now. Runs with
  // namespaceLock_ held alone.
  void settleOrphan(const NtfsStat& replaced);
  // Removes an orphaned item's orphan name; the item is then removed. Runs
  // with namespaceLock_ held alone.
  void dropOrphan(NTFSItem& item);

  std::atomic<bool> xattrOperationsInhibited_{false};
  // Orphans this mount made and has not removed yet.
  std::atomic<uint64_t> orphans_{0};
  // Held alone across a change of names and the cache update that follows it
  // (create, remove, rename, an orphan's removal), shared across a lookup
  // and its cache update and across an open: a record that a removal freed
  // never comes back with the old item, and no removal finds an item closed
  // while an open of it is under way.
  mutable std::shared_mutex namespaceLock_;
  std::unordered_map<uint64_t, std::shared_ptr<NTFSItem>> items_;
  mutable std::mutex itemsLock_;
};

// The orphan name of a record, and whether a name of the root is one.
std::string orphanName(uint64_t record);
bool isOrphanName(std::string_view name);

// The module's item behind an FSKit item, or null.
std::shared_ptr<NTFSItem> asNTFSItem(const fskit::ItemPointer& item);

}  // namespace fsmodule
