/*
 * Derives the mask of present attributes from the optional fields on each call, so no stored mask
 * can drift from them.
 */
#include "fskit/item_attributes.h"

namespace fskit {

ItemAttributeMask ItemAttributes::validMask() const {
  namespace A = ItemAttribute;
  ItemAttributeMask mask = 0;
  // Presence counts, not value: a size of 0 still sets its bit. With only type and size present
  // the mask is 1 + 64 = 65.
  auto note = [&](bool present, ItemAttributeMask bit) {
    if (present) mask |= bit;
  };
  note(type.has_value(), A::type);
  note(mode.has_value(), A::mode);
  note(linkCount.has_value(), A::linkCount);
  note(uid.has_value(), A::uid);
  note(gid.has_value(), A::gid);
  note(flags.has_value(), A::flags);
  note(size.has_value(), A::size);
  note(allocSize.has_value(), A::allocSize);
  note(fileID.has_value(), A::fileID);
  note(parentID.has_value(), A::parentID);
  note(accessTime.has_value(), A::accessTime);
  note(modifyTime.has_value(), A::modifyTime);
  note(changeTime.has_value(), A::changeTime);
  note(birthTime.has_value(), A::birthTime);
  note(backupTime.has_value(), A::backupTime);
  note(addedTime.has_value(), A::addedTime);
  return mask;
}

}  // namespace fskit
