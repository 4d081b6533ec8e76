// A mounted volume as FSKit drives it: the base every module volume derives
// from, and the operation sets it may serve. Every request gets its reply
// handler, which it must call exactly once (possibly later, from another
// thread). Arguments arrive by value so a request can carry them into a task.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "fskit/directory_entry_packer.h"
#include "fskit/entity_identifier.h"
#include "fskit/file_data_buffer.h"
#include "fskit/file_name.h"
#include "fskit/item.h"
#include "fskit/item_attributes.h"
#include "fskit/reply.h"
#include "fskit/request_flags.h"
#include "fskit/statfs_result.h"
#include "fskit/task.h"
#include "fskit/volume_capabilities.h"

namespace fskit {

class Volume {
 public:
  Volume(VolumeIdentifier volumeID, FileName name) : volumeID_(volumeID), name_(std::move(name)) {}
  virtual ~Volume() = default;

  const VolumeIdentifier& volumeID() const { return volumeID_; }
  const FileName& name() const { return name_; }

 private:
  VolumeIdentifier volumeID_;
  FileName name_;
};

// An item and the name it is known by in this request.
struct ItemAndName {
  std::shared_ptr<Item> item;
  FileName name;
};

using ItemPointer = std::shared_ptr<Item>;
using Bytes = std::vector<uint8_t>;

class VolumeOperations {
 public:
  virtual ~VolumeOperations() = default;

  virtual SupportedCapabilities supportedVolumeCapabilities() const = 0;
  virtual StatFSResult volumeStatistics() const = 0;
  virtual uint32_t maximumLinkCount() const = 0;
  virtual uint32_t maximumNameLength() const = 0;
  virtual uint32_t maximumFileSizeInBits() const = 0;
  virtual bool restrictsOwnershipChanges() const = 0;
  virtual bool truncatesLongNames() const = 0;
  virtual MountOptions requestedMountOptions() const = 0;

  virtual void activate(TaskOptions options, Reply<ItemPointer> reply) = 0;
  virtual void mount(TaskOptions options, Reply<void> reply) = 0;
  virtual void synchronize(SyncFlags flags, Reply<void> reply) = 0;
  virtual void deactivate(DeactivateOptions options, Reply<void> reply) = 0;
  virtual void unmount(Reply<void> reply) = 0;
  virtual void reclaimItem(ItemPointer item, Reply<void> reply) = 0;

  virtual void lookupItem(FileName name, ItemPointer directory, Reply<ItemAndName> reply) = 0;
  // Packs entries from the cookie on; replies the directory's verifier.
  // Attributes are wanted when `attributes` is present.
  virtual void enumerateDirectory(ItemPointer directory, DirectoryCookie startingAt,
                                  DirectoryVerifier verifier,
                                  std::optional<GetAttributesRequest> attributes,
                                  std::shared_ptr<DirectoryEntryPacker> packer,
                                  Reply<DirectoryVerifier> reply) = 0;
  virtual void getAttributes(GetAttributesRequest request, ItemPointer item,
                             Reply<ItemAttributes> reply) = 0;
  // The volume marks in the request what it consumed.
  virtual void setAttributes(std::shared_ptr<SetAttributesRequest> request, ItemPointer item,
                             Reply<ItemAttributes> reply) = 0;
  virtual void readSymbolicLink(ItemPointer item, Reply<FileName> reply) = 0;

  virtual void createItem(FileName name, ItemType type, ItemPointer directory,
                          SetAttributesRequest attributes, Reply<ItemAndName> reply) = 0;
  virtual void createSymbolicLink(FileName name, ItemPointer directory,
                                  SetAttributesRequest attributes, FileName contents,
                                  Reply<ItemAndName> reply) = 0;
  virtual void createLink(ItemPointer item, FileName name, ItemPointer directory,
                          Reply<FileName> reply) = 0;
  virtual void removeItem(ItemPointer item, FileName name, ItemPointer directory,
                          Reply<void> reply) = 0;
  // `overItem` is the item the destination name held, or null.
  virtual void renameItem(ItemPointer item, ItemPointer sourceDirectory, FileName sourceName,
                          FileName destinationName, ItemPointer destinationDirectory,
                          ItemPointer overItem, Reply<void> reply) = 0;
};

class OpenCloseOperations {
 public:
  virtual ~OpenCloseOperations() = default;
  virtual void openItem(ItemPointer item, OpenModes modes, Reply<void> reply) = 0;
  virtual void closeItem(ItemPointer item, OpenModes keepingModes, Reply<void> reply) = 0;
};

class ReadWriteOperations {
 public:
  virtual ~ReadWriteOperations() = default;
  // Replies the number of bytes read into the buffer.
  virtual void read(ItemPointer item, int64_t offset, size_t length,
                    std::shared_ptr<MutableFileDataBuffer> buffer, Reply<size_t> reply) = 0;
  // Replies the number of bytes written.
  virtual void write(Bytes contents, ItemPointer item, int64_t offset, Reply<size_t> reply) = 0;
};

class XattrOperations {
 public:
  virtual ~XattrOperations() = default;
  virtual bool xattrOperationsInhibited() const = 0;
  virtual void setXattrOperationsInhibited(bool inhibited) = 0;

  virtual void listXattrs(ItemPointer item, Reply<std::vector<FileName>> reply) = 0;
  virtual void getXattr(FileName name, ItemPointer item, Reply<Bytes> reply) = 0;
  // No data asks for removal.
  virtual void setXattr(FileName name, std::optional<Bytes> data, ItemPointer item,
                        SetXattrPolicy policy, Reply<void> reply) = 0;
};

}  // namespace fskit
