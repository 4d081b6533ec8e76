// What a savepoint must put back, captured from a Volume for comparison:
// the journal's sets, the allocator, the $MFT layout and the record-bitmap
// copy. And a stand-in for the C interface's changing frame (one commit and
// one retry on NoSpace).
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <vector>

#include "volume/core/volume.h"

namespace ntfs_test {

struct VolumeState {
  std::optional<ntfs_core::journal::Writes> pending, committed;
  bool allocator_loaded = false;
  std::vector<uint8_t> bitmap;
  uint64_t free = 0, hint = 0;
  std::vector<ntfs_core::allocator::Extent> limbo, held;
  ntfs_core::volume::RunList mft_runs;
  uint64_t mft_size = 0;
  std::optional<std::vector<uint8_t>> mft_bits;

  friend bool operator==(const VolumeState&, const VolumeState&) = default;
  friend std::ostream& operator<<(std::ostream& out, const VolumeState& s) {
    return out << "{pending " << (s.pending ? s.pending->count() : 0) << " entries / "
               << (s.pending ? s.pending->bytes() : 0) << " bytes, free " << s.free << ", limbo "
               << s.limbo.size() << ", mft size " << s.mft_size << ", mft runs "
               << s.mft_runs.size() << ", record bitmap "
               << (s.mft_bits ? s.mft_bits->size() : 0) << " bytes}";
  }
};

inline VolumeState capture(ntfs_core::volume::Volume& v) {
  VolumeState s;
  {
    std::shared_lock lock(v.writing.journal_lock);
    if (v.writing.journal) {
      s.pending = v.writing.journal->pending();
      s.committed = v.writing.journal->committed();
    }
  }
  {
    std::lock_guard lock(v.clusters.lock);
    if (const auto& a = v.clusters.allocator) {
      s.allocator_loaded = true;
      s.bitmap = a->bitmap();
      s.free = a->free_count();
      s.hint = a->hint();
      s.limbo = a->limbo_runs();
    }
    s.held = v.clusters.held_releases;
  }
  const auto layout = v.mft();
  s.mft_runs = layout->runs;
  s.mft_size = layout->size;
  std::lock_guard lock(v.mft_bitmap.lock);
  s.mft_bits = v.mft_bitmap.bits;
  return s;
}

// Runs a changing operation as the C interface does: on NoSpace with
// uncommitted changes, commit and run it once more.
template <class Op>
auto run_changing(ntfs_core::volume::Volume& v, Op&& op) -> decltype(op()) {
  auto r = op();
  if (!r && r.error().kind() == ntfs_core::ErrorKind::NoSpace && v.has_uncommitted() && v.commit())
    r = op();
  return r;
}

}  // namespace ntfs_test
