// One file, directory or symbolic link of a mounted volume, as FSKit holds
// it. A directory also keeps the listings of its enumerations under way.
//
// Each enumeration that starts from the beginning takes a snapshot of the
// directory, keyed by the directory's verifier at that moment, and continues
// from that same snapshot until it reaches the end, so a change made between
// two of its calls neither skips nor repeats an entry. A change in the
// directory moves the verifier on: the next enumeration from the beginning
// reports the new one and reads the directory again.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "change_marks.h"
#include "directory_entry.h"
#include "fskit/directory_entry_packer.h"
#include "fskit/item.h"
#include "fskit/request_flags.h"
#include "ntfs_ffi.h"

namespace fsmodule {

class NTFSItem final : public fskit::Item {
 public:
  using Listing = std::shared_ptr<const std::vector<DirectoryEntry>>;
  // Enumerations left unfinished keep at most this many snapshots.
  static constexpr size_t kKeptListings = 4;

  NTFSItem(uint64_t record, fskit::ItemType type) : record_(record), type_(type) {}

  uint64_t record() const { return record_; }
  fskit::ItemType type() const { return type_; }

  // The item's file was removed through this volume. Its record number may
  // be given to a new file, so every later request on it fails with ENOENT.
  bool isRemoved() const { return removed_.load(); }
  void markRemoved() { removed_.store(true); }

  // The modes FSKit holds the item open with: an open adds its modes, a
  // close leaves those it keeps; none when the item is not open.
  fskit::OpenModes openModes() const { return openModes_.load(); }
  void addOpenModes(fskit::OpenModes modes) { openModes_.fetch_or(modes); }
  void keepOpenModes(fskit::OpenModes modes) { openModes_.store(modes); }

  // The item's last name was removed while it was open, or replaced while
  // FSKit held it: its record lives on under its orphan name in the root
  // (NTFS_ORPHAN_PREFIX), hidden from lookups and listings, until FSKit
  // reclaims it.
  bool isOrphan() const { return orphan_.load(); }
  void setOrphan(bool orphan) { orphan_.store(orphan); }

  // The engine's stat of the item as a lookup (or its creation) found it,
  // with the mark it holds for (change_marks.h): while the item's mark
  // stays there, it is what the engine would give again, so the attributes
  // FSKit asks for after a lookup need no second stat.
  void keepStat(const NtfsStat& stat, const StatMark& mark);
  // The kept stat when the item's mark is still this one (its names made
  // not compared).
  std::optional<NtfsStat> keptStat(const StatMark& mark) const;
  // The same, kept by a lookup of `asked` in `directory` that the engine
  // answered under the name form `found` (as asked, or normalised): while
  // the mark stays, names made in the directory included, a change of that
  // name needs no second lookup.
  void keepFoundStat(const NtfsStat& stat, const StatMark& mark, uint64_t directory, std::string_view asked,
                     std::string_view found);
  struct FoundName {
    std::string found;
    NtfsStat stat;
  };
  // What that lookup found, when it was of this name in this directory and
  // the mark is still this one.
  std::optional<FoundName> foundName(uint64_t directory, std::string_view asked, const StatMark& mark) const;

  // The directory's current verifier (never FSKit's initial one).
  fskit::DirectoryVerifier verifier() const;
  // A name of this directory was created, removed or renamed.
  void noteChange();

  Listing listing(fskit::DirectoryVerifier verifier) const;
  void keepListing(fskit::DirectoryVerifier verifier, Listing listing);
  // The enumeration reached the end of its snapshot of `length` entries: the
  // entries go, the length stays, so that a call past the end still succeeds.
  void endListing(fskit::DirectoryVerifier verifier, uint64_t length);
  // The length of an ended enumeration's snapshot.
  std::optional<uint64_t> endedLength(fskit::DirectoryVerifier verifier) const;
  // Snapshots that still hold their entries.
  size_t keptListings() const;

 private:
  const uint64_t record_;
  const fskit::ItemType type_;
  std::atomic<bool> removed_{false};
  std::atomic<fskit::OpenModes> openModes_{0};
  std::atomic<bool> orphan_{false};
  mutable std::mutex statLock_;
  std::optional<NtfsStat> stat_;
  StatMark statMark_;
  // The lookup that kept stat_, if one did.
  bool statFound_ = false;
  uint64_t foundDirectory_ = 0;
  std::string askedName_;
  std::string foundName_;
  mutable std::mutex listingsLock_;
  fskit::DirectoryVerifier verifier_ = 1;
  struct Snapshot {
    Listing entries;  // null once the enumeration ended
    uint64_t length = 0;
  };
  std::map<fskit::DirectoryVerifier, Snapshot> listings_;
};

// The item type of an engine kind: 1 directory, 2 symbolic link, else file.
fskit::ItemType itemType(uint8_t kind);

// FSKit's identifier of a record: the root is 2, every other record itself.
fskit::ItemID itemID(uint64_t record);

}  // namespace fsmodule
