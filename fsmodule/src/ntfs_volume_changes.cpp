// The changing namespace requests. Linking is never offered; creating,
// removing and renaming are not served by this volume yet. A read-only volume
// refuses all of them with EROFS, a writable one with ENOTSUP.
#include <cerrno>

#include "fskit/errors.h"
#include "ntfs_volume.h"
#include "request_task.h"

namespace fsmodule {

namespace {

template <class T>
void refuse(const NTFSVolume& volume, fskit::Reply<T> reply) {
  const int number = volume.writable() ? ENOTSUP : EROFS;
  runRequest(std::move(reply), [number]() -> typename fskit::Reply<T>::Result {
    return foundation::failure(fskit::errorForPOSIXError(number));
  });
}

}  // namespace

void NTFSVolume::createItem(fskit::FileName, fskit::ItemType, fskit::ItemPointer,
                            fskit::SetAttributesRequest, fskit::Reply<fskit::ItemAndName> reply) {
  refuse(*this, std::move(reply));
}

void NTFSVolume::createSymbolicLink(fskit::FileName, fskit::ItemPointer, fskit::SetAttributesRequest,
                                    fskit::FileName, fskit::Reply<fskit::ItemAndName> reply) {
  refuse(*this, std::move(reply));
}

void NTFSVolume::createLink(fskit::ItemPointer, fskit::FileName, fskit::ItemPointer,
                            fskit::Reply<fskit::FileName> reply) {
  refuse(*this, std::move(reply));
}

void NTFSVolume::removeItem(fskit::ItemPointer, fskit::FileName, fskit::ItemPointer,
                            fskit::Reply<void> reply) {
  refuse(*this, std::move(reply));
}

void NTFSVolume::renameItem(fskit::ItemPointer, fskit::ItemPointer, fskit::FileName, fskit::FileName,
                            fskit::ItemPointer, fskit::ItemPointer, fskit::Reply<void> reply) {
  refuse(*this, std::move(reply));
}

}  // namespace fsmodule
