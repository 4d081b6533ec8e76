/*
 * Stages writes in memory and makes them durable through a chain of records before they reach
 * their home locations. insert fills pending_; commit appends what differs from committed_ as one
 * record at offset_, then merges pending_ into committed_. checkpoint writes committed_ home,
 * erases the chain and starts a new generation. While recording, undo_ keeps before-images of
 * pending_ until a commit drops them. replay rebuilds the writes from a chain found on the device
 * and finishes them the way a checkpoint does.
 */
#include "journal/journal.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/bytes.h"

namespace ntfs_core::journal {

using bytes::checked_add;
using bytes::checked_mul;

namespace {

// How many of the newest undo entries a write looks through for one that
// already covers it.
constexpr size_t kCoverSearch = 16;

// The payload part of a pending entry that differs from the committed copy:
// from its first to its last differing byte. None when nothing differs.
std::optional<RecordEntry> changed_span(uint64_t offset, std::span<const uint8_t> data,
                                        std::span<const uint8_t> old) {
  // With old bytes 1 2 3 4 and data 1 9 3 8, the result starts at offset + 1 and holds 9 3 8. The
  // equal 3 stays inside, as one entry is a single span. The result views data and does not copy
  // it.
  size_t first = 0;
  while (first < data.size() && data[first] == old[first]) ++first;
  if (first == data.size()) return std::nullopt;
  // This scan needs no lower bound: it stops at first at the latest, where the bytes are known to
  // differ.
  size_t last = data.size() - 1;
  while (data[last] == old[last]) --last;
  return RecordEntry{offset + first, data.subspan(first, last - first + 1)};
}

}  // namespace

// capacity_ is computed from the member because the parameter has been moved from by then, so the
// class must declare extents_ before capacity_.
Journal::Journal(uint64_t file_record, std::vector<Extent> extents, uint64_t serial,
                 uint64_t generation)
    : extents_(std::move(extents)),
      file_record_(file_record),
      capacity_(record_capacity(extents_)),
      serial_(serial),
      generation_(generation) {}

void Journal::insert(uint64_t offset, std::span<const uint8_t> bytes) {
  // The before-image has to be taken before pending_ changes. A write that an earlier undo entry
  // covers needs none, since undoing that entry restores the range anyway.
  if (recording_ && !covered(offset, bytes.size())) {
    // The common rewrite of a whole staged buffer: the old buffer itself
    // becomes the before-image and a spare one takes the new bytes.
    if (auto* held = pending_.exact_entry(offset, bytes.size())) {
      std::vector<uint8_t> fresh = spare_.copy_of(bytes);
      held->swap(fresh);
      // undo_to recognizes this form by a non-empty whole buffer. An empty write does not get
      // here, because covered answers true for length 0.
      undo_.push_back({offset, bytes.size(), {}, std::move(fresh)});
      return;
    }
    remember(offset, bytes.size());
  }
  pending_.insert(offset, bytes, &spare_);
}

void Journal::patch_read(uint64_t offset, std::span<uint8_t> buffer) const {
  // Pending bytes are newer than committed ones, so they are laid over last and win where both
  // hold a byte.
  committed_.overlay(offset, buffer);
  pending_.overlay(offset, buffer);
}

void Journal::patch_pending(uint64_t offset, std::span<const uint8_t> bytes) {
  committed_.refresh(offset, bytes);
  // The undo log describes pending_ alone: a range that pending_ does not touch needs no entry,
  // and undo_to does not take back the refresh of committed_.
  if (recording_ && pending_.overlaps(offset, bytes.size()) && !covered(offset, bytes.size()))
    remember(offset, bytes.size());
  pending_.refresh(offset, bytes);
}

void Journal::remember(uint64_t offset, uint64_t length) {
  if (!recording_ || length == 0) return;
  // Clamped so that offset + length cannot wrap.
  length = std::min(length, UINT64_MAX - offset);
  auto entries = pending_.overlapping(offset, length);
  // The range grows to take in the entries it touches whole. For a write of 100 to 150 with
  // entries at 80 (30 bytes) and 140 (60 bytes), it becomes 80 to 200, so undoing puts back
  // complete entries.
  uint64_t lo = offset, hi = offset + length;
  if (!entries.empty()) {
    lo = std::min(lo, entries.begin()->first);
    const auto& last = *entries.rbegin();
    hi = std::max(hi, last.first + last.second.size());
  }
  undo_.push_back({lo, hi - lo, std::move(entries), {}});
}

bool Journal::covered(uint64_t offset, uint64_t length) const {
  length = std::min(length, UINT64_MAX - offset);
  if (length == 0) return true;
  const uint64_t end = offset + length;
  // Only changes made since the newest open mark: undoing to that mark
  // undoes them all. And only the last few, so that a long operation does
  // not search a long log for every write.
  const uint64_t mark = std::max(undo_base_, marks_.empty() ? undo_base_ : marks_.back());
  // Turns the mark, a running position, into an index. With undo_base_ 10, mark 14 and 9 entries,
  // first is 4. The min handles a mark that lies beyond the entries left after undo_to went back
  // to an older one.
  const size_t first = size_t(std::min<uint64_t>(mark - undo_base_, undo_.size()));
  // With 40 entries and first at 4, the search covers indexes 39 down to 24.
  const size_t stop = std::max(first, undo_.size() - std::min(undo_.size(), kCoverSearch));
  for (size_t j = undo_.size(); j-- > stop;) {
    const Undo& u = undo_[j];
    if (offset < u.offset || end - u.offset > u.length) continue;
    // Undoing u restores its range whole only while every later change kept
    // its effects outside that range, so that nothing straddles its edges.
    bool alone = true;
    for (size_t k = j + 1; k < undo_.size() && alone; ++k) {
      const Undo& later = undo_[k];
      alone = later.offset >= u.offset + u.length || u.offset >= later.offset + later.length;
    }
    if (alone) return true;
  }
  return false;
}

void Journal::drop_undo() {
  for (auto& u : undo_) {
    for (auto& [key, data] : u.entries) spare_.give(std::move(data));
    spare_.give(std::move(u.whole));
  }
  // The base moves on by the number of entries dropped, so a mark taken before them falls below it
  // and undo_to can tell that it is no longer fully reachable. This must precede the clear, which
  // resets the size.
  undo_base_ += undo_.size();
  undo_.clear();
}

void Journal::record_undo(bool on) {
  recording_ = on;
  marks_.clear();
  drop_undo();
}

uint64_t Journal::open_mark() {
  // Positions count from the first entry ever logged, not from the front of undo_, so they keep
  // their meaning across drop_undo.
  marks_.push_back(undo_base_ + undo_.size());
  return marks_.back();
}

void Journal::close_mark() {
  // Only the mark goes; the entries logged since stay, so an outer mark can still undo them.
  if (!marks_.empty()) marks_.pop_back();
}

bool Journal::undo_to(uint64_t mark) {
  // False means that entries after the mark were already dropped; what is left is still undone.
  const bool whole = mark >= undo_base_;
  const size_t keep = whole ? size_t(mark - undo_base_) : 0;
  // Newest first, because each before-image describes pending_ as it was just before that change.
  while (undo_.size() > keep) {
    auto& u = undo_.back();
    if (!u.whole.empty()) u.entries.emplace(u.offset, std::move(u.whole));
    pending_.restore(u.offset, u.length, std::move(u.entries), &spare_);
    undo_.pop_back();
  }
  return whole;
}

bool Journal::fits(uint64_t bytes, uint64_t entries) const {
  const auto table = checked_mul(kEntrySize, entries);
  const auto payload = table ? checked_add(*table, bytes) : std::nullopt;
  const auto raw = payload ? checked_add(*payload, kRecordOverhead + kBlockSize - 1) : std::nullopt;
  if (!raw) return false;
  // raw already includes kBlockSize - 1, so this division rounds up to whole blocks.
  const uint64_t space = *raw / kBlockSize * kBlockSize;
  // The first test keeps the subtraction in the second from wrapping.
  return space <= capacity_ && offset_ <= capacity_ - space;
}

bool Journal::has_room(uint64_t length) const {
  const auto bytes = checked_add(pending_.bytes(), length);
  return bytes && fits(*bytes, pending_.count());
}

bool Journal::past_half() const {
  const auto table = checked_mul(kEntrySize, uint64_t(pending_.count()));
  const auto payload = table ? checked_add(*table, pending_.bytes()) : std::nullopt;
  const auto raw = payload ? checked_add(*payload, kRecordOverhead + kBlockSize - 1) : std::nullopt;
  if (!raw) return true;
  // With nothing pending a commit writes no record, so not even the header's space is counted.
  const uint64_t space = pending_.empty() ? 0 : *raw / kBlockSize * kBlockSize;
  const auto used = checked_add(offset_, space);
  return !used || *used > capacity_ / 2;
}

bool Journal::is_empty() const {
  return pending_.empty() && committed_.empty() && sequence_ == 0 && offset_ == 0 &&
         !chain_in_doubt_;
}

bool Journal::overlaps_journaled(uint64_t offset, uint64_t length) const {
  // After a failed commit the record holding the pending bytes may still have reached the disk, so
  // they count as journaled too.
  return committed_.overlaps(offset, length) ||
         (chain_in_doubt_ && pending_.overlaps(offset, length));
}

IoStatus Journal::prepare_direct(BlockDevice& device, uint64_t offset,
                                 std::span<const uint8_t> bytes) {
  // A record left in the chain would let a later replay write its older bytes over the direct
  // write. The checkpoint removes the chain first; the direct write itself is left to the caller.
  if (overlaps_journaled(offset, bytes.size())) {
    if (auto r = checkpoint(device); !r) return r;
  }
  patch_pending(offset, bytes);
  return {};
}

IoStatus Journal::commit(BlockDevice& device) {
  if (pending_.empty()) return {};
  // A chain in doubt is never appended to: a record after a broken or
  // unaccounted one would be unreachable or would revive stale bytes.
  if (chain_in_doubt_ || !fits(pending_.bytes(), pending_.count())) {
    if (auto r = checkpoint(device); !r) return r;
  }

  std::vector<RecordEntry> entries;
  for (const auto& [offset, data] : pending_.entries()) {
    // Bytes equal to the committed copy can be left out: an earlier record or the home location
    // already holds them.
    if (auto old = committed_.stored(offset, data.size())) {
      if (auto changed = changed_span(offset, data, *old)) entries.push_back(*changed);
    } else {
      entries.push_back({offset, data});
    }
  }
  std::span<const uint8_t> record;
  if (!entries.empty()) {
    const uint64_t size = build_record(serial_, generation_, sequence_, entries, record_);
    record = std::span(record_).first(size_t(size));
    // A record can be too large even for an emptied journal. Returning here leaves pending_ and
    // the undo log as they were.
    if (record.size() > capacity_ - offset_) return tl::unexpected(kErrnoJournalFull);
  }

  // Makes earlier device writes durable before a record that may rely on them.
  if (auto r = flush(device); !r) return r;
  if (!record.empty()) {
    auto r = write_at(device, extents_, offset_, record).and_then([&] { return flush(device); });
    if (!r) {
      // The record may be on disk in part or whole. pending_ is kept, and the next commit goes
      // through a checkpoint before it writes again.
      chain_in_doubt_ = true;
      return r;
    }
    // The position advances only once the record is flushed, so a failed append does not move it.
    ++sequence_;
    offset_ += record.size();
  }
  committed_.absorb(std::move(pending_), &spare_);
  // What was pending is journaled now: its changes can no longer be undone.
  drop_undo();
  return {};
}

IoStatus Journal::checkpoint(BlockDevice& device) {
  if (sequence_ == 0 && committed_.empty() && !chain_in_doubt_) return {};
  // The home copies must be durable before the erase, since until then the chain is what a crash
  // would be recovered from.
  if (auto r = write_home(device, committed_, &joined_).and_then([&] { return flush(device); }); !r) {
    return r;
  }
  // Committed is kept until the end of the chain is durable: until then a
  // valid chain may still be on disk, and direct writes must know it.
  if (auto r = erase(device, extents_).and_then([&] { return flush(device); }); !r) {
    chain_in_doubt_ = true;
    return r;
  }
  committed_.clear(&spare_);
  // replay ends a chain where the generation changes, so a leftover record of the old one cannot
  // continue the new chain.
  ++generation_;
  offset_ = 0;
  sequence_ = 0;
  chain_in_doubt_ = false;
  return {};
}

IoStatus Journal::commit_and_checkpoint(BlockDevice& device) {
  return commit(device).and_then([&] { return checkpoint(device); });
}

// Reads records from the start until one fails a check, and writes nothing before that scan is
// over. A bad record ends the chain without an error; false means there was nothing to write.
IoResult<bool> replay(BlockDevice& device, Extents extents, uint64_t serial, uint64_t volume_size) {
  const uint64_t capacity = record_capacity(extents);
  if (capacity == 0) return false;

  Writes found;
  uint64_t p = 0;
  uint64_t generation = 0;
  std::vector<uint8_t> record(kBlockSize);
  for (uint64_t i = 0;; ++i) {
    record.resize(kBlockSize);
    if (auto r = read_at(device, extents, p, record); !r) return tl::unexpected(r.error());
    const auto header = decode_header(record, serial);
    if (!header || header->sequence != i) break;
    if (i > 0 && header->generation != generation) break;
    if (header->count == 0 || header->count >= kMaxEntryCount) break;
    // Bounding the length here comes before record_size is dereferenced and the buffer is resized
    // to match.
    if (header->payload_length < kEntrySize * header->count || header->payload_length > capacity) {
      break;
    }
    const uint64_t size = *record_size(header->payload_length);
    if (size > capacity - p) break;
    generation = header->generation;

    if (size > kBlockSize) {
      record.resize(size);
      auto rest = std::span<uint8_t>(record).subspan(kBlockSize);
      if (auto r = read_at(device, extents, p + kBlockSize, rest); !r) {
        return tl::unexpected(r.error());
      }
    }
    const auto payload = std::span<const uint8_t>(record).subspan(kHeaderSize,
                                                                  header->payload_length);
    // The seed ties a payload to its place: record 2 of generation 5 is hashed with 2 ^ 5 = 7.
    if (hash(payload, i ^ header->generation) != header->payload_hash) break;
    const auto entries = parse_entries(payload, header->count, volume_size);
    if (!entries) break;
    // Inserted in chain order, so a later record's bytes replace an earlier one's.
    for (const auto& e : *entries) found.insert(e.offset, e.bytes);

    p += size;
    // Stops when no whole block is left, which keeps the next header read inside the journal.
    if (kBlockSize > capacity - p) break;
  }

  if (found.empty()) return false;
  // The chain is erased only after the home writes are flushed. If a step before the erase fails,
  // a new replay can repeat the same writes.
  auto r = write_home(device, found)
               .and_then([&] { return flush(device); })
               .and_then([&] { return erase(device, extents); })
               .and_then([&] { return flush(device); });
  if (!r) return tl::unexpected(r.error());
  return true;
}

}  // namespace ntfs_core::journal
