#include "ntfs_item.h"

#include "engine.h"

namespace fsmodule {

fskit::DirectoryVerifier NTFSItem::verifier() const {
  std::lock_guard lock(listingsLock_);
  return verifier_;
}

void NTFSItem::noteChange() {
  std::lock_guard lock(listingsLock_);
  ++verifier_;
}

NTFSItem::Listing NTFSItem::listing(fskit::DirectoryVerifier verifier) const {
  std::lock_guard lock(listingsLock_);
  auto it = listings_.find(verifier);
  return it == listings_.end() ? nullptr : it->second;
}

void NTFSItem::keepListing(fskit::DirectoryVerifier verifier, Listing listing) {
  std::lock_guard lock(listingsLock_);
  listings_[verifier] = std::move(listing);
  // The oldest snapshots go first.
  while (listings_.size() > kKeptListings) listings_.erase(listings_.begin());
}

void NTFSItem::dropListing(fskit::DirectoryVerifier verifier) {
  std::lock_guard lock(listingsLock_);
  listings_.erase(verifier);
}

size_t NTFSItem::keptListings() const {
  std::lock_guard lock(listingsLock_);
  return listings_.size();
}

fskit::ItemType itemType(uint8_t kind) {
  switch (kind) {
    case NTFS_KIND_DIRECTORY: return fskit::ItemType::directory;
    case NTFS_KIND_LINK: return fskit::ItemType::symlink;
    default: return fskit::ItemType::file;
  }
}

fskit::ItemID itemID(uint64_t record) {
  return record == Engine::rootRecord() ? fskit::kItemIDRootDirectory : record;
}

}  // namespace fsmodule
