// Packs directory entries into the caller's buffer. Each entry takes a fixed
// header, its name with a terminating NUL rounded up to 8 bytes, and a fixed
// block for attributes when they are given; an entry that does not fit (or
// one past the entry limit) is refused whole and nothing of it is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "fskit/file_name.h"
#include "fskit/item.h"
#include "fskit/item_attributes.h"

namespace fskit {

// An index into a listing that a volume hands out; 0 starts a listing.
using DirectoryCookie = uint64_t;
inline constexpr DirectoryCookie kDirectoryCookieInitial = 0;
// A value a volume gives to tell listings of changed directories apart.
using DirectoryVerifier = uint64_t;
inline constexpr DirectoryVerifier kDirectoryVerifierInitial = 0;

struct PackedEntry {
  FileName name;
  ItemType type;
  ItemID itemID;
  DirectoryCookie nextCookie;
  std::optional<ItemAttributes> attributes;
};

class DirectoryEntryPacker {
 public:
  static constexpr size_t kEntryHeaderSize = 24;
  static constexpr size_t kAttributesSize = 160;

  explicit DirectoryEntryPacker(size_t capacityBytes,
                                size_t maxEntries = std::numeric_limits<size_t>::max())
      : capacity_(capacityBytes), maxEntries_(maxEntries) {}

  // False, keeping nothing, when the entry does not fit.
  bool packEntry(const FileName& name, ItemType type, ItemID itemID, DirectoryCookie nextCookie,
                 const ItemAttributes* attributes);

  static size_t entrySize(const FileName& name, bool withAttributes);

  const std::vector<PackedEntry>& entries() const { return entries_; }
  size_t usedBytes() const { return used_; }

 private:
  size_t capacity_;
  size_t maxEntries_;
  size_t used_ = 0;
  std::vector<PackedEntry> entries_;
};

}  // namespace fskit
