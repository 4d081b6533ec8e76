// Blocks as reads see them: the device's bytes with the journal's staged
// bytes laid over them and, for INDX blocks, their fix-ups undone. Keyed by
// device offset and shared, so that a read that hits costs no copy.
//
// Whatever changes what reads see over a range drops the blocks there: every
// staged or direct write (`forget`), every device write (the cache of device
// bytes below passes them on), and dropping staged writes (a rollback) clears
// the whole set. A block is never changed in place. Each block also carries
// the journal it was laid over (`journal`, an identity only): under another
// journal, or none, it is a miss, whatever became of the old one's staged
// bytes.
//
// The lock is a leaf: held for one lookup, insertion or removal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace ntfs_core::volume {

using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;

class ShownBlocks {
 public:
  // At most `limit` blocks: inserting into a full set empties it first.
  explicit ShownBlocks(size_t limit) : limit_(limit) {}

  // The block that starts at `offset`, is `length` bytes long and was laid
  // over `journal`; null on a miss.
  SharedBytes find(uint64_t offset, size_t length, const void* journal) const;
  void insert(uint64_t offset, SharedBytes block, const void* journal);
  // What reads see in [offset, offset + length) changed: blocks over it go.
  void forget(uint64_t offset, uint64_t length);
  void clear();
  bool empty() const;

 private:
  mutable std::mutex lock_;
  struct Shown {
    SharedBytes bytes;
    const void* journal;
  };
  std::map<uint64_t, Shown> blocks_;
  size_t limit_;
  uint64_t longest_ = 0;  // the longest block held since the last clear
};

}  // namespace ntfs_core::volume
