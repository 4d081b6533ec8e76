// Item attributes: each one present or not, named in masks by one bit each.
// A set-attributes request is the attributes to change plus the mask of those
// the volume consumed; a get-attributes request names the wanted ones.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>

#include "fskit/item.h"

namespace fskit {

using ItemAttributeMask = uint64_t;

namespace ItemAttribute {
inline constexpr ItemAttributeMask type = 1 << 0;
inline constexpr ItemAttributeMask mode = 1 << 1;
inline constexpr ItemAttributeMask linkCount = 1 << 2;
inline constexpr ItemAttributeMask uid = 1 << 3;
inline constexpr ItemAttributeMask gid = 1 << 4;
inline constexpr ItemAttributeMask flags = 1 << 5;
inline constexpr ItemAttributeMask size = 1 << 6;
inline constexpr ItemAttributeMask allocSize = 1 << 7;
inline constexpr ItemAttributeMask fileID = 1 << 8;
inline constexpr ItemAttributeMask parentID = 1 << 9;
inline constexpr ItemAttributeMask accessTime = 1 << 10;
inline constexpr ItemAttributeMask modifyTime = 1 << 11;
inline constexpr ItemAttributeMask changeTime = 1 << 12;
inline constexpr ItemAttributeMask birthTime = 1 << 13;
inline constexpr ItemAttributeMask backupTime = 1 << 14;
inline constexpr ItemAttributeMask addedTime = 1 << 15;
}  // namespace ItemAttribute

// A platform time: seconds and nanoseconds (below 10^9) since 1970.
struct TimeSpec {
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
  auto operator<=>(const TimeSpec&) const = default;
};

struct ItemAttributes {
  std::optional<ItemType> type;
  std::optional<uint32_t> mode;  // type bits and permissions
  std::optional<uint32_t> linkCount;
  std::optional<uint32_t> uid;
  std::optional<uint32_t> gid;
  std::optional<uint32_t> flags;  // BSD file flags
  std::optional<uint64_t> size;
  std::optional<uint64_t> allocSize;
  std::optional<ItemID> fileID;
  std::optional<ItemID> parentID;
  std::optional<TimeSpec> accessTime;
  std::optional<TimeSpec> modifyTime;
  std::optional<TimeSpec> changeTime;
  std::optional<TimeSpec> birthTime;
  std::optional<TimeSpec> backupTime;
  std::optional<TimeSpec> addedTime;

  // The attributes that are present.
  ItemAttributeMask validMask() const;
  // True when every attribute of the mask is present.
  bool isValid(ItemAttributeMask mask) const { return (validMask() & mask) == mask; }

  friend bool operator==(const ItemAttributes&, const ItemAttributes&) = default;
};

struct SetAttributesRequest : ItemAttributes {
  ItemAttributeMask consumedAttributes = 0;
  bool wasAttributeConsumed(ItemAttributeMask mask) const {
    return (consumedAttributes & mask) == mask;
  }
};

struct GetAttributesRequest {
  ItemAttributeMask wantedAttributes = 0;
  bool isAttributeWanted(ItemAttributeMask mask) const { return (wantedAttributes & mask) == mask; }
};

// The BSD flag that hides an item from listings.
inline constexpr uint32_t kHiddenFlag = 0x8000;

}  // namespace fskit
