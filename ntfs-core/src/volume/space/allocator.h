// The cluster allocator: an in-memory copy of $Bitmap with the placement
// rules every writer uses, and deferred release ("limbo") while a journal is
// attached, so freed clusters are not reused before the change that freed
// them is committed.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/error.h"

namespace ntfs_core::allocator {

inline constexpr const char* kBitmapShorterThanVolume = "$Bitmap shorter than volume";
inline constexpr const char* kReleaseOfFreeClusters = "release of clusters not in use";

// (first cluster, length in clusters).
using Extent = std::pair<uint64_t, uint64_t>;

class Allocator {
 public:
  // Fails when the bitmap holds fewer than `total` bits.
  static Result<Allocator> create(std::vector<uint8_t> bitmap, uint64_t total);

  // Makes releases wait in limbo until settle(); idempotent.
  void defer_releases();
  // Claims `count` clusters: the extension after `after`, one run, the
  // largest runs, greedy outside [zone_start, zone_end), the zone last.
  // NoSpace frees what this call claimed at once (limbo or not) and leaves
  // the hint as it was.
  Result<std::vector<Extent>> allocate(uint64_t count, std::optional<uint64_t> after,
                                       uint64_t zone_start, uint64_t zone_end);
  // Frees [first, first + length), clipped to the volume: at once, or into
  // limbo while releases are deferred. A cluster that is free or already
  // waiting in limbo makes it a double free: Corrupt, and nothing changes.
  [[nodiscard]] Status release(uint64_t first, uint64_t length);
  // Frees every run waiting in limbo.
  void settle();
  // Takes back a run released before this allocator was loaded (and shown
  // free on disk since): in use in memory, waiting in limbo. Without deferred
  // releases it stays free.
  void keep_released(Extent run);
  // The runs waiting in limbo, in cluster order.
  std::vector<Extent> limbo_runs() const;
  // The bitmap bytes covering clusters [first, first + count) with limbo
  // clusters shown free: (index of the first byte, bytes).
  std::pair<uint64_t, std::vector<uint8_t>> bytes_for(uint64_t first, uint64_t count) const;
  // Clusters free in the bitmap (limbo runs are not), kept as bits change.
  uint64_t free_count() const { return free_; }
  uint64_t limbo_count() const;

  // Undo: while recording, every change of the bitmap and of limbo is kept,
  // so that `undo_to` puts the allocator back as it was at a mark (claims,
  // releases, deferred releases, the free count and the hint).
  struct UndoMark {
    uint64_t position = 0;
    uint64_t hint = 0;
  };
  void record_undo(bool on);
  bool records_undo() const { return recording_; }
  UndoMark undo_mark();
  void undo_to(const UndoMark& mark);

  uint64_t total() const { return total_; }
  uint64_t hint() const { return hint_; }
  const std::vector<uint8_t>& bitmap() const { return bitmap_; }
  bool defers_releases() const { return limbo_.has_value(); }
  bool is_used(uint64_t cluster) const;

 private:
  Allocator(std::vector<uint8_t> bitmap, uint64_t total);

  void set_range(uint64_t first, uint64_t length, bool used);
  // Claims up to `length` free clusters from `first`, stopping at a set bit or
  // `limit`; appends to `out`. Returns the number claimed.
  uint64_t claim(uint64_t first, uint64_t length, uint64_t limit, std::vector<Extent>& out);
  // Takes back clusters this call claimed: free again at once.
  void unclaim(const std::vector<Extent>& extents);

  // Keeps the whole of limbo as it is before its first wholesale change
  // (turning deferral on, settling) since the last mark. Changes of single
  // runs are kept one by one (set_limbo), so a release costs no copy of limbo.
  void remember_limbo();
  // Sets (or, without `length`, erases) the limbo run at `first`, keeping
  // its old value while recording.
  void set_limbo(uint64_t first, std::optional<uint64_t> length);

  // One change: bitmap bytes from `at` with the free count before it; or the
  // limbo run at `at` before it (`run`, absent when there was none); or the
  // whole of limbo before it (`limbo`).
  struct Undo {
    enum class Kind : uint8_t { bits, limbo_run, limbo_whole };
    Kind kind = Kind::bits;
    uint64_t at = 0;
    std::vector<uint8_t> bytes;
    uint64_t free = 0;
    std::optional<uint64_t> run;
    std::optional<std::map<uint64_t, uint64_t>> limbo;
  };

  std::optional<std::map<uint64_t, uint64_t>> limbo_;
  std::vector<uint8_t> bitmap_;
  uint64_t total_;
  uint64_t free_ = 0;
  uint64_t hint_ = 0;
  bool recording_ = false;
  bool limbo_kept_ = false;  // the whole of limbo is in the log since the last mark
  std::vector<Undo> undo_;
};

// First clear bit in [from, end) of `bitmap`, or `end`.
uint64_t next_free(std::span<const uint8_t> bitmap, uint64_t from, uint64_t end);
// Number of clear bits in a row from `from`, stopping at `limit`.
uint64_t free_run_length(std::span<const uint8_t> bitmap, uint64_t from, uint64_t limit);

// The free runs outside the zone in scan order over `ranges` (normally
// [hint, total) then [0, hint)): a run that starts below the zone start is cut
// there when the range reaches it; a free cluster inside the zone skips to its end.
std::vector<Extent> collect_free_runs(std::span<const uint8_t> bitmap,
                                      std::array<std::pair<uint64_t, uint64_t>, 2> ranges,
                                      uint64_t zone_start, uint64_t zone_end);

}  // namespace ntfs_core::allocator
