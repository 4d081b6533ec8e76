// The volume's side of cluster allocation: loading $Bitmap into the
// allocator, writing changed bitmap bytes back, counting free clusters and
// placing the reserved zone behind $MFT.
#include <algorithm>
#include <bit>

#include "volume/space/allocator.h"
#include "base/bytes.h"
#include "journal/journal.h"
#include "volume/core/volume.h"

namespace ntfs_core::volume {

using allocator::Allocator;
using allocator::Extent;

namespace {

constexpr const char* kBitmapHasNoData = "$Bitmap has no data";
constexpr const char* kResidentBitmap = "resident $Bitmap";
constexpr const char* kBitmapSize = "$Bitmap size";

constexpr uint64_t kBitmapRecord = 6;
constexpr uint64_t kBitmapCap = uint64_t(1) << 30;
constexpr size_t kCountChunk = 1 << 20;
// Bitmap byte ranges closer than this are written as one piece.
constexpr uint64_t kMergeUnitJournal = 32;
constexpr uint64_t kMergeUnitDirect = 4096;

Result<Stream> open_bitmap_stream(Volume& v) {
  auto rec = NTFS_TRY(v.read_record(kBitmapRecord));
  auto stream = NTFS_TRY(v.open_stream(rec, attribute::kTypeData, ""));
  if (!stream) return corrupt(kBitmapHasNoData);
  return std::move(*stream);
}

bool journal_attached(Volume& v) {
  std::shared_lock lock(v.writing.journal_lock);
  return v.writing.journal != nullptr;
}

}  // namespace

Status Volume::load_allocator() {
  auto stream = NTFS_TRY(open_bitmap_stream(*this));
  const auto* nr = stream.non_resident();
  // Flushing writes bitmap bytes through the attribute's cluster runs, which a resident value does
  // not have.
  if (!nr) return unsupported(kResidentBitmap);
  auto bytes = NTFS_TRY(read_whole(stream, kBitmapCap, kBitmapSize));
  auto alloc = NTFS_TRY(Allocator::create(std::move(bytes), cluster_count()));
  // Has to come before the held releases are taken back: keep_released does nothing while deferral
  // is off.
  if (journal_attached(*this)) alloc.defer_releases();
  // Releases made before an unload still wait for their commit; without a
  // journal they have taken effect.
  for (const auto& run : clusters.held_releases) alloc.keep_released(run);
  clusters.held_releases.clear();
  // Loaded inside an operation: its changes must be undoable too.
  if (writing.savepoints > 0) alloc.record_undo(true);
  // Published only after the last step that can fail, so a failed load leaves the previous state,
  // held releases included.
  clusters.allocator = std::move(alloc);
  clusters.bitmap_runs = nr->runs;
  clusters.counted_free.reset();
  return {};
}

Status Volume::flush_bitmap(std::span<const Extent> extents) {
  const uint64_t unit = journal_attached(*this) ? kMergeUnitJournal : kMergeUnitDirect;
  auto ranges = bitmap_byte_ranges(extents);
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<uint64_t, uint64_t>> merged;
  for (auto r : ranges) {
    // Both ends are inclusive. With a unit of 32, (0, 10) and (40, 41) join as (0, 41), because 40
    // <= 10 + 32; the bytes between are written too, with their current values.
    if (!merged.empty() && r.first <= merged.back().second + unit)
      merged.back().second = std::max(merged.back().second, r.second);
    else
      merged.push_back(r);
  }
  for (auto [b0, b1] : merged) {
    // Byte bounds become cluster bounds, eight per byte, and the inclusive end needs the + 1. The
    // result shows limbo clusters as free, so what goes out already includes releases still
    // waiting in memory.
    auto [first_byte, bytes] = clusters.allocator->bytes_for(8 * b0, 8 * (b1 - b0 + 1));
    NTFS_TRY_STATUS(write_runs(clusters.bitmap_runs, first_byte, bytes));
  }
  return {};
}

Result<uint64_t> Volume::free_clusters() {
  {
    std::lock_guard lock(clusters.lock);
    // Limbo clusters still count as used in free_count, so they are added back as free.
    if (const auto& a = clusters.allocator) return a->free_count() + a->limbo_count();
    if (clusters.counted_free) return *clusters.counted_free;
  }
  // Counted without the lock and without loading the allocator, then kept:
  // $Bitmap changes only through the allocator, which keeps its own count.
  auto stream = NTFS_TRY(open_bitmap_stream(*this));
  const uint64_t total = cluster_count();
  std::vector<uint8_t> buffer(kCountChunk);
  uint64_t used = 0, covered = 0;  // bits examined so far
  while (covered < total) {
    size_t n = NTFS_TRY(read_stream(stream, covered / 8, buffer));
    if (n == 0) return corrupt(allocator::kBitmapShorterThanVolume);
    for (size_t i = 0; i < n && covered < total; ++i) {
      uint64_t bits = std::min<uint64_t>(8, total - covered);
      // The last byte may be partial: for 13 clusters it holds 5, and the mask 0x1F keeps the
      // padding bits out of the count.
      unsigned mask = bits == 8 ? 0xFFu : (1u << bits) - 1;
      used += std::popcount(unsigned(buffer[i]) & mask);
      covered += bits;
    }
  }
  std::lock_guard lock(clusters.lock);
  // The allocator may have been loaded during the unlocked count; its own figure then takes over,
  // and this one is not kept.
  if (!clusters.allocator) clusters.counted_free = total - used;
  return total - used;
}

std::pair<uint64_t, uint64_t> Volume::mft_zone() const {
  uint64_t end = 0;
  for (const auto& r : *clone_mft_runs())
    if (r.lcn && *r.lcn >= 0) end = std::max(end, uint64_t(*r.lcn) + r.length);
  const uint64_t total = cluster_count();
  // The zone is an eighth of the volume after the highest $MFT run, clipped to the volume: with
  // 8000 clusters and that run ending at 7500 it is [7500, 8000).
  return {std::min(end, total), std::min(end + total / 8, total)};
}

Result<std::vector<Extent>> Volume::claim_clusters(uint64_t count) {
  const auto zone = mft_zone();
  return with_allocator([&](allocator::Allocator& a, const RunList&) {
    return a.allocate(count, std::nullopt, zone.first, zone.second);
  });
}

// Byte ranges are inclusive: extent (5, 10) covers clusters 5 to 14 and gives (0, 1). Empty
// extents are dropped, as their last cluster would underflow at 0.
std::vector<std::pair<uint64_t, uint64_t>> bitmap_byte_ranges(std::span<const Extent> extents) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (auto [first, length] : extents)
    if (length != 0) out.emplace_back(first / 8, (first + length - 1) / 8);
  return out;
}

RunList to_runs(std::span<const runlist::Run> runs, std::span<const Extent> extents) {
  RunList out(runs.begin(), runs.end());
  for (auto [first, length] : extents) {
    // An extent that starts where the last run ends on disk lengthens that run; a sparse last run
    // has no `lcn` and is never extended.
    if (!out.empty() && out.back().lcn && uint64_t(*out.back().lcn) + out.back().length == first) {
      out.back().length += length;
      continue;
    }
    uint64_t vcn = out.empty() ? 0 : out.back().vcn + out.back().length;
    out.push_back(runlist::Run{int64_t(first), vcn, length});
  }
  return out;
}

}  // namespace ntfs_core::volume
