// What Volume::index_root made of recent directory records that have no
// attribute list. Such a record alone decides the answer (beside constants of
// the volume: cluster size and count, $UpCase), so an entry is found by the
// record's whole image and can never go stale: a record that was edited,
// rolled back or is seen through staged writes is another image and misses.
// Lookups, creates and removes then open a directory's index once instead of
// two or three times.
//
// The lock is a leaf, held only for a lookup or insertion.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "format/record.h"
#include "volume/read/directory.h"

namespace ntfs_core::volume {

inline constexpr size_t kIndexRootLimit = 8;

class IndexRoots {
 public:
  // The kept index of a record with this very image, or none.
  std::optional<DirectoryIndex> find(const record::FileRecord& directory) const;
  // Keeps `index`, made of `directory`, which has no attribute list; the
  // oldest entry makes room.
  void insert(const record::FileRecord& directory, const DirectoryIndex& index);
  void clear();

 private:
  struct Entry {
    uint64_t number = 0;
    size_t first_attribute = 0;
    size_t used = 0;
    std::vector<uint8_t> image;
    DirectoryIndex index;
  };
  mutable std::mutex lock_;
  std::array<std::optional<Entry>, kIndexRootLimit> entries_;
  size_t next_ = 0;  // the slot the next insertion takes
};

}  // namespace ntfs_core::volume
