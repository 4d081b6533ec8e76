// What Volume::index_root made of recent directory records that have no
// attribute list. The answer for such a record is made of its number and its
// $INDEX_ROOT and $INDEX_ALLOCATION attributes alone (beside constants of the
// volume: cluster size and count, $UpCase), so an entry is found by exactly
// those: the record number and the offset and bytes of each such attribute,
// in record order (the record's key). It can never go stale: an index whose
// root node, allocation runs or sizes changed, was rolled back, is seen
// through staged writes or belongs to a record reused by another directory
// has another key, or the same key and then the same answer. Edits elsewhere
// in the record (times, names, the update sequence) keep the key, so creates,
// renames and removes in one directory open its index once, not once per step.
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
  struct Key {
    uint64_t number = 0;
    std::vector<uint8_t> parts;  // per attribute: its offset (u32), then its bytes
  };
  // The key of `directory`, or none when the record alone does not decide its
  // index: it has an attribute list, or an attribute the walk rejects (the
  // answer is then left to the full parse, which reports it).
  static std::optional<Key> key(const record::FileRecord& directory);

  // The kept index of a record with the key `directory` has, or none.
  std::optional<DirectoryIndex> find(const record::FileRecord& directory);
  // Keeps `index`, made of `directory`, which has `key`, in place of any
  // entry of the same record; else the oldest entry makes room.
  void insert(const record::FileRecord& directory, Key key, const DirectoryIndex& index);
  void clear();

 private:
  struct Entry {
    Key key;
    DirectoryIndex index;
    // The last image seen with the key: the same image again (a lookup's
    // record read twice) is a hit without a walk.
    size_t first_attribute = 0;
    size_t used = 0;
    std::vector<uint8_t> image;
  };
  mutable std::mutex lock_;
  std::array<std::optional<Entry>, kIndexRootLimit> entries_;
  size_t next_ = 0;  // the slot the next insertion takes
};

}  // namespace ntfs_core::volume
