/*
 * Remembers what earlier requests learned about one item: its last stat and, for a directory, the
 * snapshots its enumerations walk. Each group has its own mutex and no method here takes both, so
 * they cannot deadlock on each other. A kept stat is given out only to a caller whose mark agrees
 * with the stored one. A snapshot goes from full entries to a bare length when its enumeration
 * ends, and leaves the map when newer ones push it out.
 */
#include "ntfs_item.h"

#include "engine.h"

namespace fsmodule {

void NTFSItem::keepStat(const NtfsStat& stat, const StatMark& mark) {
  std::lock_guard lock(statLock_);
  stat_ = stat;
  statMark_ = mark;
  // Cleared so that the names of an earlier lookup are not paired with this newer stat.
  statFound_ = false;
}

void NTFSItem::keepFoundStat(const NtfsStat& stat, const StatMark& mark, uint64_t directory,
                             std::string_view asked, std::string_view found) {
  std::lock_guard lock(statLock_);
  stat_ = stat;
  statMark_ = mark;
  statFound_ = true;
  foundDirectory_ = directory;
  askedName_.assign(asked);
  foundName_.assign(found);
}

std::optional<NTFSItem::FoundName> NTFSItem::foundName(uint64_t directory, std::string_view asked,
                                                       const StatMark& mark) const {
  std::lock_guard lock(statLock_);
  if (!stat_ || !statFound_ || statMark_ != mark || foundDirectory_ != directory ||
      askedName_ != asked)
    return std::nullopt;
  return FoundName{foundName_, *stat_};
}

std::optional<NtfsStat> NTFSItem::keptStat(const StatMark& mark) const {
  std::lock_guard lock(statLock_);
  // Compares two parts of the mark where foundName compares it whole. A stat kept by a lookup,
  // under a mark taken with a directory, can therefore serve a caller whose mark was taken without
  // one.
  if (!stat_ || statMark_.unaccounted != mark.unaccounted || statMark_.record != mark.record) return std::nullopt;
  return stat_;
}

fskit::DirectoryVerifier NTFSItem::verifier() const {
  std::lock_guard lock(listingsLock_);
  return verifier_;
}

void NTFSItem::noteChange() {
  std::lock_guard lock(listingsLock_);
  ++verifier_;
}

// Null stands for both an unknown verifier and an ended enumeration; endedLength tells them apart.
NTFSItem::Listing NTFSItem::listing(fskit::DirectoryVerifier verifier) const {
  std::lock_guard lock(listingsLock_);
  auto it = listings_.find(verifier);
  return it == listings_.end() ? nullptr : it->second.entries;
}

void NTFSItem::keepListing(fskit::DirectoryVerifier verifier, Listing listing) {
  std::lock_guard lock(listingsLock_);
  // Read before the move below leaves the pointer null. The listing passed in must not be null.
  const uint64_t length = listing->size();
  // The map is sorted by verifier and verifiers only grow, so begin() is the oldest: with 1 to 4
  // held, adding 5 drops 1.
  listings_[verifier] = Snapshot{std::move(listing), length};
  // The oldest snapshots go first.
  while (listings_.size() > kKeptListings) listings_.erase(listings_.begin());
}

void NTFSItem::endListing(fskit::DirectoryVerifier verifier, uint64_t length) {
  std::lock_guard lock(listingsLock_);
  // An ended enumeration still takes one of the kKeptListings places, so its length is forgotten
  // in time too.
  listings_[verifier] = Snapshot{nullptr, length};
  while (listings_.size() > kKeptListings) listings_.erase(listings_.begin());
}

std::optional<uint64_t> NTFSItem::endedLength(fskit::DirectoryVerifier verifier) const {
  std::lock_guard lock(listingsLock_);
  auto it = listings_.find(verifier);
  if (it == listings_.end() || it->second.entries) return std::nullopt;
  return it->second.length;
}

size_t NTFSItem::keptListings() const {
  std::lock_guard lock(listingsLock_);
  size_t n = 0;
  for (const auto& [verifier, snapshot] : listings_) n += snapshot.entries != nullptr;
  return n;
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
