// The in-memory copy of $MFT's $BITMAP (which records are in use), read on
// first need.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace ntfs_core::volume {

struct MftBitmap {
  std::mutex lock;  // guards `bits`
  std::optional<std::vector<uint8_t>> bits;

  // Forgets the copy; the next use reads it again. Called with the lock held.
  void unload() { bits.reset(); }
};

}  // namespace ntfs_core::volume
