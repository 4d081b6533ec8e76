/*
 * Hands out and takes back clusters on an in-memory bitmap in which a set bit means in use.
 * Allocation scans for clear bits, guided by a hint left by the last success, and passes through
 * claim, which marks the bits and collects extents. Releases clear bits at once or, when deferral
 * is on, enter a map of limbo runs whose bits stay set until settle. Claims, releases and settling
 * change bits through set_range, which keeps the free count in step and, while recording, logs the
 * old bytes so that undo_to can replay the log backwards.
 */
#include "volume/space/allocator.h"

#include <algorithm>
#include <bit>
#include <iterator>

namespace ntfs_core::allocator {

namespace {

constexpr uint64_t kLargestFirstAbove = 64;

bool bit(std::span<const uint8_t> bitmap, uint64_t c) { return (bitmap[c >> 3] >> (c & 7)) & 1; }

// The end a run starting at `f` may reach in a search range ending at `end`.
uint64_t run_limit(uint64_t f, uint64_t end, uint64_t zs) { return (f < zs && end >= zs) ? zs : end; }

}  // namespace

// Steps over a fully used byte in one go when the position is aligned and eight clusters remain;
// otherwise it tests bit by bit. With bytes FF 07 and a range of 0 to 16, it skips to 8, finds 8,
// 9 and 10 used, and returns 11.
uint64_t next_free(std::span<const uint8_t> bitmap, uint64_t from, uint64_t end) {
  uint64_t c = from;
  while (c < end) {
    if ((c & 7) == 0 && end - c >= 8 && bitmap[c >> 3] == 0xFF) {
      c += 8;
      continue;
    }
    if (!bit(bitmap, c)) return c;
    ++c;
  }
  return end;
}

uint64_t free_run_length(std::span<const uint8_t> bitmap, uint64_t from, uint64_t limit) {
  uint64_t c = from;
  while (c < limit) {
    if ((c & 7) == 0 && limit - c >= 8 && bitmap[c >> 3] == 0x00) {
      c += 8;
      continue;
    }
    if (bit(bitmap, c)) break;
    ++c;
  }
  return c - from;
}

// Calls `visit(first, length)` for each free run outside the zone in scan
// order until it returns true.
template <class Visit>
void for_each_free_run(std::span<const uint8_t> bitmap,
                       std::array<std::pair<uint64_t, uint64_t>, 2> ranges, uint64_t zs,
                       uint64_t ze, Visit&& visit) {
  for (auto [begin, end] : ranges) {
    uint64_t pos = begin;
    while (pos < end) {
      uint64_t f = next_free(bitmap, pos, end);
      if (f >= end) break;
      // A free cluster in the zone moves the scan to the zone's end. With `zs` equal to `ze` the
      // test never holds, which is how a caller turns the zone off.
      if (f >= zs && f < ze) {
        pos = ze;
        continue;
      }
      // The run is cut at the zone start, and `f` is known to be free, so the length is at least 1
      // and the scan moves on.
      uint64_t len = free_run_length(bitmap, f, run_limit(f, end, zs));
      if (visit(f, len)) return;
      pos = f + len;
    }
  }
}

std::vector<Extent> collect_free_runs(std::span<const uint8_t> bitmap,
                                      std::array<std::pair<uint64_t, uint64_t>, 2> ranges,
                                      uint64_t zs, uint64_t ze) {
  std::vector<Extent> runs;
  for_each_free_run(bitmap, ranges, zs, ze, [&](uint64_t f, uint64_t len) {
    runs.emplace_back(f, len);
    return false;
  });
  return runs;
}

Result<Allocator> Allocator::create(std::vector<uint8_t> bitmap, uint64_t total) {
  // Rounds up to whole bytes without adding to `total`, which could overflow: 17 clusters need 2 +
  // 1 = 3 bytes.
  if (bitmap.size() < total / 8 + (total % 8 != 0)) return corrupt(kBitmapShorterThanVolume);
  return Allocator(std::move(bitmap), total);
}

Allocator::Allocator(std::vector<uint8_t> bitmap, uint64_t total)
    : bitmap_(std::move(bitmap)), total_(total) {
  uint64_t used = 0, whole = total_ / 8;
  for (uint64_t i = 0; i < whole; ++i) used += std::popcount(bitmap_[i]);
  // Bits past the last cluster must not count. For 13 clusters the mask is (1 << 5) - 1 = 0x1F,
  // the low five bits of byte 1.
  if (total_ % 8) used += std::popcount(unsigned(bitmap_[whole] & ((1u << (total_ % 8)) - 1)));
  free_ = total_ - used;
}

void Allocator::defer_releases() {
  if (limbo_) return;
  // Logged before the map exists, so undoing it turns deferral off again.
  remember_limbo();
  limbo_.emplace();
}

bool Allocator::is_used(uint64_t c) const { return c < total_ && bit(bitmap_, c); }

void Allocator::record_undo(bool on) {
  recording_ = on;
  limbo_kept_ = false;
  undo_.clear();
}

Allocator::UndoMark Allocator::undo_mark() {
  // Clearing the flag makes the next wholesale change after this mark store its own copy of limbo;
  // an earlier copy lies below the mark, where undo_to does not reach.
  limbo_kept_ = false;
  return {undo_.size(), hint_};
}

void Allocator::undo_to(const UndoMark& mark) {
  // Newest first, as each entry holds the state just before its own change; the oldest one undone
  // therefore has the last word.
  while (undo_.size() > mark.position) {
    auto& u = undo_.back();
    switch (u.kind) {
      case Undo::Kind::limbo_whole:
        limbo_ = std::move(u.limbo);
        break;
      case Undo::Kind::limbo_run:
        // Later wholesale changes are undone by now: limbo is as it was
        // when this run changed, so it is present.
        if (limbo_) {
          if (u.run)
            (*limbo_)[u.at] = *u.run;
          else
            limbo_->erase(u.at);
        }
        break;
      case Undo::Kind::bits:
        std::copy(u.bytes.begin(), u.bytes.end(), bitmap_.begin() + ptrdiff_t(u.at));
        free_ = u.free;
        break;
    }
    undo_.pop_back();
  }
  hint_ = mark.hint;
  limbo_kept_ = false;
}

void Allocator::remember_limbo() {
  if (!recording_ || limbo_kept_) return;
  Undo u;
  u.kind = Undo::Kind::limbo_whole;
  u.limbo = limbo_;
  undo_.push_back(std::move(u));
  limbo_kept_ = true;
}

void Allocator::set_limbo(uint64_t first, std::optional<uint64_t> length) {
  auto it = limbo_->find(first);
  // Once the whole map is in the log, single runs need no entry of their own, as restoring that
  // copy covers them.
  if (recording_ && !limbo_kept_) {
    Undo u;
    u.kind = Undo::Kind::limbo_run;
    u.at = first;
    if (it != limbo_->end()) u.run = it->second;
    undo_.push_back(std::move(u));
  }
  if (!length) {
    if (it != limbo_->end()) limbo_->erase(it);
  } else if (it != limbo_->end()) {
    it->second = *length;
  } else {
    limbo_->emplace(first, *length);
  }
}

void Allocator::set_range(uint64_t first, uint64_t length, bool used) {
  // Callers keep the range below `total`, so every changed bit counts.
  uint64_t c = first, end = first + length, changed = 0;
  if (recording_ && length > 0) {
    const uint64_t b0 = first / 8, b1 = (end - 1) / 8;
    Undo u;
    u.at = b0;
    u.bytes.assign(bitmap_.begin() + ptrdiff_t(b0), bitmap_.begin() + ptrdiff_t(b1 + 1));
    u.free = free_;
    undo_.push_back(std::move(u));
  }
  while (c < end) {
    if ((c & 7) == 0 && end - c >= 8) {
      uint8_t& byte = bitmap_[c >> 3];
      // Only bits that really flip are counted: marking 0x0F as used adds 8 - 4 = 4. Setting a
      // range that is already partly in use thus leaves the free count right.
      changed += used ? 8 - std::popcount(byte) : std::popcount(byte);
      byte = used ? 0xFF : 0x00;
      c += 8;
      continue;
    }
    const uint8_t mask = uint8_t(1u << (c & 7));
    uint8_t& byte = bitmap_[c >> 3];
    if (bool(byte & mask) != used) ++changed;
    byte = used ? uint8_t(byte | mask) : uint8_t(byte & ~mask);
    ++c;
  }
  if (used)
    free_ -= changed;
  else
    free_ += changed;
}

uint64_t Allocator::claim(uint64_t first, uint64_t length, uint64_t limit, std::vector<Extent>& out) {
  if (first >= limit) return 0;
  // Written with `limit - first`, which the test above keeps positive, so a huge `length` cannot
  // overflow the sum.
  uint64_t n = free_run_length(bitmap_, first, std::min(limit, first + std::min(length, limit - first)));
  if (n == 0) return 0;
  set_range(first, n, true);
  if (!out.empty() && out.back().first + out.back().second == first)
    out.back().second += n;
  else
    out.emplace_back(first, n);
  return n;
}

void Allocator::unclaim(const std::vector<Extent>& extents) {
  // Nobody has seen these clusters: they go back at once, never through
  // limbo, so a failed claim leaves nothing waiting for the next commit.
  for (auto [first, length] : extents) set_range(first, length, false);
}

Result<std::vector<Extent>> Allocator::allocate(uint64_t count, std::optional<uint64_t> after,
                                                uint64_t zs, uint64_t ze) {
  std::vector<Extent> out;
  if (count == 0) return out;
  uint64_t remaining = count;
  const uint64_t total = total_, hint = std::min(hint_, total_);

  // 1. Extend the file's last run; the zone does not apply.
  if (after && *after < total) remaining -= claim(*after, remaining, total, out);

  // 2. One free run that holds the whole remainder.
  const std::array<std::pair<uint64_t, uint64_t>, 2> ranges{{{hint, total}, {0, hint}}};
  // A single cluster gains nothing from this search; the greedy pass takes the first free one.
  if (remaining > 1) {
    for_each_free_run(bitmap_, ranges, zs, ze, [&](uint64_t f, uint64_t len) {
      if (len < remaining) return false;
      remaining -= claim(f, remaining, total, out);
      return true;
    });
  }

  // 3. The largest free runs first, so large files get few runs.
  if (remaining > kLargestFirstAbove) {
    auto runs = collect_free_runs(bitmap_, ranges, zs, ze);
    uint64_t sum = 0;
    for (auto& r : runs) sum += r.second;
    // The free space outside the zone cannot cover the request, so the runs are gathered again
    // with an empty zone, which lets the zone's clusters compete by size.
    if (sum < remaining) runs = collect_free_runs(bitmap_, ranges, 0, 0);
    std::stable_sort(runs.begin(), runs.end(), [](const Extent& a, const Extent& b) {
      return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    std::vector<Extent> taken;
    uint64_t want = remaining;
    for (auto& r : runs) {
      if (want == 0) break;
      uint64_t n = std::min(r.second, want);
      taken.emplace_back(r.first, n);
      want -= n;
    }
    // Back into disk order, so the claimed runs ascend. For 100 clusters from runs (500, 70) and
    // (10, 50), the sizes pick (500, 70) and (10, 30), which are claimed as (10, 30) and then
    // (500, 70).
    std::sort(taken.begin(), taken.end());
    for (auto [first, n] : taken) remaining -= claim(first, n, total, out);
  }

  // 4. Greedy outside the zone: [hint, total), then [0, hint).
  if (remaining > 0) {
    for (auto [begin, end] : ranges) {
      for (uint64_t pos = begin; remaining > 0 && pos < end;) {
        uint64_t f = next_free(bitmap_, pos, end);
        if (f >= end) break;
        if (f >= zs && f < ze) {
          pos = ze;
          continue;
        }
        uint64_t n = claim(f, remaining, run_limit(f, end, zs), out);
        remaining -= n;
        pos = f + std::max<uint64_t>(n, 1);
      }
    }
  }

  // 5. The zone last.
  if (remaining > 0) {
    uint64_t zone_end = std::min(ze, total);
    for (uint64_t pos = zs; remaining > 0 && pos < zone_end;) {
      uint64_t f = next_free(bitmap_, pos, zone_end);
      if (f >= zone_end) break;
      uint64_t n = claim(f, remaining, zone_end, out);
      remaining -= n;
      pos = f + std::max<uint64_t>(n, 1);
    }
  }

  if (remaining > 0) {
    unclaim(out);
    return fail(Error::no_space());
  }
  // `out` cannot be empty here, as `count` was above zero and is fully met. A run that ends at the
  // last cluster wraps the hint to 0.
  hint_ = (out.back().first + out.back().second) % (total == 0 ? 1 : total);
  return out;
}

Status Allocator::release(uint64_t first, uint64_t length) {
  if (first >= total_) return {};
  const uint64_t end = length > total_ - first ? total_ : first + length;
  if (end <= first) return {};
  // Limbo clusters still have their bits set and pass this test, so a second release of them has
  // to be caught by the overlap tests below.
  if (next_free(bitmap_, first, end) != end) return corrupt(kReleaseOfFreeClusters);
  if (!limbo_) {
    set_range(first, end - first, false);
    return {};
  }
  // Limbo runs are disjoint (settle and bytes_for rely on it): an overlap is a
  // second release of the same clusters. Touching runs merge.
  auto next = limbo_->lower_bound(first);
  if (next != limbo_->end() && next->first < end) return corrupt(kReleaseOfFreeClusters);
  uint64_t start = first, stop = end;
  std::optional<uint64_t> merged_next;
  if (next != limbo_->begin()) {
    auto prev = std::prev(next);
    const uint64_t prev_end = prev->first + prev->second;
    if (prev_end > first) return corrupt(kReleaseOfFreeClusters);
    if (prev_end == first) start = prev->first;
  }
  // With limbo runs (10, 5) and (20, 5), releasing (15, 5) touches both: 20 is erased and 10 grows
  // to length 15.
  if (next != limbo_->end() && next->first == end) {
    stop = end + next->second;
    merged_next = next->first;
  }
  // The run before (if it touches) keeps its key and grows; the run after
  // (if it touches) is folded into it.
  if (merged_next) set_limbo(*merged_next, std::nullopt);
  set_limbo(start, stop - start);
  return {};
}

void Allocator::keep_released(Extent run) {
  if (!limbo_ || run.first >= total_) return;
  const uint64_t length = std::min(run.second, total_ - run.first);
  if (length == 0) return;
  set_range(run.first, length, true);
  set_limbo(run.first, length);
}

std::vector<Extent> Allocator::limbo_runs() const {
  if (!limbo_) return {};
  return std::vector<Extent>(limbo_->begin(), limbo_->end());
}

void Allocator::settle() {
  if (!limbo_ || limbo_->empty()) return;
  remember_limbo();
  for (auto [first, length] : *limbo_) set_range(first, length, false);
  limbo_->clear();
}

std::pair<uint64_t, std::vector<uint8_t>> Allocator::bytes_for(uint64_t first, uint64_t count) const {
  uint64_t b0 = first / 8;
  uint64_t b1 = (first + std::max<uint64_t>(count, 1) - 1) / 8;
  if (b0 >= bitmap_.size()) return {b0, {}};
  b1 = std::min<uint64_t>(b1, bitmap_.size() - 1);
  std::vector<uint8_t> out(bitmap_.begin() + b0, bitmap_.begin() + b1 + 1);
  if (limbo_) {
    const uint64_t lo = b0 * 8, hi = (b1 + 1) * 8;
    // Runs are disjoint: only the one before `lo` can reach past it.
    auto it = limbo_->upper_bound(lo);
    if (it != limbo_->begin()) --it;
    for (; it != limbo_->end() && it->first < hi; ++it) {
      uint64_t s = std::max(it->first, lo), e = std::min(it->first + it->second, hi);
      // Only the copy is cleared. For a limbo run (10, 3) and `b0` 0, bits 2 to 4 of byte 1 come
      // out as free while the allocator's own bitmap still holds them as used.
      for (uint64_t c = s; c < e; ++c) out[(c >> 3) - b0] &= uint8_t(~(1u << (c & 7)));
    }
  }
  return {b0, std::move(out)};
}

uint64_t Allocator::limbo_count() const {
  uint64_t n = 0;
  if (limbo_)
    for (auto& [first, length] : *limbo_) n += length;
  return n;
}

}  // namespace ntfs_core::allocator
