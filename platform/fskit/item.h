// Items: the files, directories and links a volume hands to FSKit. A module
// derives its own item class from Item; FSKit only holds them.
#pragma once

#include <cstdint>

namespace fskit {

enum class ItemType : uint8_t {
  unknown = 0,
  file = 1,
  directory = 2,
  symlink = 3,
  fifo = 4,
  charDevice = 5,
  blockDevice = 6,
  socket = 7,
};

// Item identifiers as FSKit reports them (item, file and parent IDs).
using ItemID = uint64_t;
inline constexpr ItemID kItemIDInvalid = 0;
inline constexpr ItemID kItemIDParentOfRoot = 1;
inline constexpr ItemID kItemIDRootDirectory = 2;

class Item {
 public:
  virtual ~Item() = default;
};

}  // namespace fskit
