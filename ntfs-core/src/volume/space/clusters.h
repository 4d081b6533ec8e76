// The cluster allocator with the runs of $Bitmap, loaded on first use, and
// the free-cluster count kept while it is not loaded.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "volume/space/allocator.h"
#include "volume/read/stream.h"

namespace ntfs_core::volume {

struct Clusters {
  std::mutex lock;  // guards everything below
  std::optional<allocator::Allocator> allocator;
  RunList bitmap_runs;  // $Bitmap's unnamed $DATA, loaded with the allocator
  // Counted from $Bitmap without loading the allocator; $Bitmap changes only
  // through the allocator, which then keeps the count.
  std::optional<uint64_t> counted_free;
  // Runs released while releases were deferred, kept across an unload: they
  // show free on disk but must not be handed out before the next commit.
  std::vector<allocator::Extent> held_releases;

  // Forgets what was read from $Bitmap; the next use reads it again.
  void unload() {
    if (allocator) {
      auto limbo = allocator->limbo_runs();
      held_releases.insert(held_releases.end(), limbo.begin(), limbo.end());
    }
    allocator.reset();
    bitmap_runs.clear();
    counted_free.reset();
  }
};

}  // namespace ntfs_core::volume
