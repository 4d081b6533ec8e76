// File data, open and close, and extended attributes. An item knows the
// modes FSKit holds it open with, so that a file removed while open keeps
// working (ntfs_volume_orphans.cpp). Contents are the unnamed data stream of
// the item's record; extended attributes its named streams (see
// xattr_names.h).
#include <cerrno>
#include <mutex>
#include <shared_mutex>

#include "fskit/errors.h"
#include "name_normalization.h"
#include "ntfs_volume.h"
#include "request_task.h"
#include "xattr_names.h"

namespace fsmodule {

namespace {

using foundation::failure;

foundation::Error posix(int number) { return fskit::errorForPOSIXError(number); }

// The request's item as a live module item; the error to reply otherwise.
foundation::Result<std::shared_ptr<NTFSItem>> liveItem(const fskit::ItemPointer& item) {
  auto ntfsItem = asNTFSItem(item);
  if (!ntfsItem) return failure(posix(EINVAL));
  if (ntfsItem->isRemoved()) return failure(posix(ENOENT));
  return ntfsItem;
}

}  // namespace

void NTFSVolume::openItem(fskit::ItemPointer item, fskit::OpenModes modes, fskit::Reply<void> reply) {
  runRequest(std::move(reply), [self = shared_from_this(), item = std::move(item),
                                modes]() -> foundation::Status {
    if ((modes & fskit::OpenMode::write) != 0 && !self->writable_) return failure(posix(EROFS));
    auto ntfsItem = asNTFSItem(item);
    if (!ntfsItem) return {};
    // A removal sees the item open or not, never half way.
    std::shared_lock lock(self->namespaceLock_);
    // A removed file cannot be opened again; an orphan can, through an open
    // it still has.
    if (ntfsItem->isRemoved()) return failure(posix(ENOENT));
    ntfsItem->addOpenModes(modes);
    return {};
  });
}

void NTFSVolume::closeItem(fskit::ItemPointer item, fskit::OpenModes keepingModes, fskit::Reply<void> reply) {
  runRequest(std::move(reply), [item = std::move(item), keepingModes]() -> foundation::Status {
    // An orphan stays until FSKit reclaims it: FSKit may still ask after it.
    if (auto ntfsItem = asNTFSItem(item)) ntfsItem->keepOpenModes(keepingModes);
    return {};
  });
}

foundation::Result<size_t> NTFSVolume::readBody(const fskit::ItemPointer& item, int64_t offset,
                                                size_t length, fskit::MutableFileDataBuffer& buffer) {
  auto ntfsItem = asNTFSItem(item);
  if (!ntfsItem || offset < 0) return failure(posix(EINVAL));
  if (ntfsItem->isRemoved()) return failure(posix(ENOENT));
  if (ntfsItem->type() == fskit::ItemType::directory) return failure(posix(EISDIR));
  // Never past the buffer: the engine reads straight into it.
  const size_t count = std::min(length, buffer.length());
  return engine_->read(ntfsItem->record(), uint64_t(offset), buffer.bytes().first(count));
}

void NTFSVolume::read(fskit::ItemPointer item, int64_t offset, size_t length,
                      std::shared_ptr<fskit::MutableFileDataBuffer> buffer, fskit::Reply<size_t> reply) {
  runRequest(std::move(reply), [self = shared_from_this(), item = std::move(item), offset, length,
                                buffer = std::move(buffer)] {
    return self->readBody(item, offset, length, *buffer);
  });
}

foundation::Result<size_t> NTFSVolume::writeBody(const fskit::Bytes& contents,
                                                 const fskit::ItemPointer& item, int64_t offset) {
  auto ntfsItem = asNTFSItem(item);
  if (!ntfsItem || offset < 0) return failure(posix(EINVAL));
  if (!writable_) return failure(posix(EROFS));
  if (ntfsItem->isRemoved()) return failure(posix(ENOENT));
  if (ntfsItem->type() == fskit::ItemType::directory) return failure(posix(EISDIR));
  if (auto s = engine_->write(ntfsItem->record(), uint64_t(offset), contents); !s)
    return failure(s.error());
  return contents.size();
}

void NTFSVolume::write(fskit::Bytes contents, fskit::ItemPointer item, int64_t offset,
                       fskit::Reply<size_t> reply) {
  runRequest(std::move(reply), [self = shared_from_this(), contents = std::move(contents),
                                item = std::move(item), offset] {
    return self->writeBody(contents, item, offset);
  });
}

foundation::Result<FoundStream> NTFSVolume::findStream(const fskit::FileName& name,
                                                      const NTFSItem& item) {
  const auto text = name.string();
  if (!text) return failure(posix(EINVAL));
  const std::string wanted = streamNameOfXattr(*text);
  auto streams = engine_->streams(item.record());
  if (!streams) return failure(streams.error());
  for (auto& stream : *streams)
    if (canonicallyEquivalent(stream.name, wanted)) return FoundStream(std::move(stream));
  return FoundStream();
}

foundation::Result<std::vector<fskit::FileName>> NTFSVolume::xattrNames(const fskit::ItemPointer& item) {
  auto ntfsItem = liveItem(item);
  if (!ntfsItem) return failure(ntfsItem.error());
  auto streams = engine_->streams((*ntfsItem)->record());
  if (!streams) return failure(streams.error());
  std::vector<fskit::FileName> names;
  for (const auto& stream : *streams)
    if (stream.size <= kXattrSizeLimit) names.emplace_back(xattrNameOfStream(stream.name));
  return names;
}

void NTFSVolume::listXattrs(fskit::ItemPointer item, fskit::Reply<std::vector<fskit::FileName>> reply) {
  runRequest(std::move(reply),
             [self = shared_from_this(), item = std::move(item)] { return self->xattrNames(item); });
}

foundation::Result<fskit::Bytes> NTFSVolume::xattr(const fskit::FileName& name,
                                                   const fskit::ItemPointer& item) {
  auto ntfsItem = liveItem(item);
  if (!ntfsItem) return failure(ntfsItem.error());
  auto found = findStream(name, **ntfsItem);
  if (!found) return failure(found.error());
  if (!*found || (*found)->size > kXattrSizeLimit) return failure(posix(fskit::kENOATTR));
  // An empty stream is an attribute with an empty value, not a missing one.
  return engine_->readStream((*ntfsItem)->record(), (*found)->name, size_t((*found)->size));
}

void NTFSVolume::getXattr(fskit::FileName name, fskit::ItemPointer item, fskit::Reply<fskit::Bytes> reply) {
  runRequest(std::move(reply), [self = shared_from_this(), name = std::move(name),
                                item = std::move(item)] { return self->xattr(name, item); });
}

foundation::Status NTFSVolume::changeXattr(const fskit::FileName& name,
                                           const std::optional<fskit::Bytes>& data,
                                           const fskit::ItemPointer& item, fskit::SetXattrPolicy policy) {
  auto ntfsItem = asNTFSItem(item);
  const auto text = name.string();
  // A name that holds U+F03A itself would list back with ':' in its place,
  // as another attribute's name: it could not be named again as given.
  if (!ntfsItem || !text || text->empty() || text->find(kStreamColon) != std::string::npos)
    return failure(posix(EINVAL));
  if (!writable_) return failure(posix(EROFS));
  if (ntfsItem->isRemoved()) return failure(posix(ENOENT));
  auto found = findStream(name, *ntfsItem);
  if (!found) return failure(found.error());
  // Only a missing value asks for removal; an empty one is a value.
  if (policy == fskit::SetXattrPolicy::deleteXattr || !data) {
    if (!*found) return failure(posix(fskit::kENOATTR));
    return engine_->removeStream(ntfsItem->record(), (*found)->name);
  }
  if (policy == fskit::SetXattrPolicy::mustCreate && *found) return failure(posix(EEXIST));
  if (policy == fskit::SetXattrPolicy::mustReplace && !*found) return failure(posix(fskit::kENOATTR));
  if (data->size() > kXattrSizeLimit) return failure(posix(E2BIG));
  return engine_->setStream(ntfsItem->record(), streamNameOfXattr(*text), *data);
}

void NTFSVolume::setXattr(fskit::FileName name, std::optional<fskit::Bytes> data, fskit::ItemPointer item,
                          fskit::SetXattrPolicy policy, fskit::Reply<void> reply) {
  runRequest(std::move(reply), [self = shared_from_this(), name = std::move(name), data = std::move(data),
                                item = std::move(item), policy] {
    return self->changeXattr(name, data, item, policy);
  });
}

}  // namespace fsmodule
