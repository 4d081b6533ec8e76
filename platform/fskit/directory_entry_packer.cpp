/*
 * Charges each entry's computed size against a fixed capacity and stores only those that fit.
 */
#include "fskit/directory_entry_packer.h"

namespace fskit {

size_t DirectoryEntryPacker::entrySize(const FileName& name, bool withAttributes) {
  // With its NUL, a 7-byte name takes 8 bytes and an 8-byte name takes 16.
  size_t nameBytes = (name.data().size() + 1 + 7) / 8 * 8;
  return kEntryHeaderSize + nameBytes + (withAttributes ? kAttributesSize : 0);
}

bool DirectoryEntryPacker::packEntry(const FileName& name, ItemType type, ItemID itemID,
                                     DirectoryCookie nextCookie, const ItemAttributes* attributes) {
  size_t size = entrySize(name, attributes != nullptr);
  // used_ never exceeds capacity_, so the subtraction cannot wrap.
  if (entries_.size() >= maxEntries_ || size > capacity_ - used_) return false;
  used_ += size;
  entries_.push_back(PackedEntry{name, type, itemID, nextCookie,
                                 attributes ? std::optional(*attributes) : std::nullopt});
  return true;
}

}  // namespace fskit
