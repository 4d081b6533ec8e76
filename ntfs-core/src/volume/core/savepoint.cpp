// Savepoints: marks in the undo logs of the journal's pending set, the
// allocator and the record-bitmap copy, and the $MFT layout in force.
#include "volume/core/savepoint.h"

#include <cstdlib>

#include "journal/journal.h"
#include "volume/core/volume.h"

namespace ntfs_core::volume {

namespace {

// Starts or stops every undo log; stopping drops what they hold.
void record_undo(Volume& v, bool on) {
  {
    std::unique_lock lock(v.writing.journal_lock);
    if (v.writing.journal) v.writing.journal->record_undo(on);
  }
  {
    std::lock_guard lock(v.mft_bitmap.lock);
    v.mft_bitmap.record_undo(on);
  }
  std::lock_guard lock(v.clusters.lock);
  if (v.clusters.allocator) v.clusters.allocator->record_undo(on);
}

}  // namespace

Result<Savepoint> Volume::savepoint() {
  // The refresh of the marks, run by a commit, starts neither a commit nor
  // another refresh; its undo logs run as any operation's.
  if (writing.savepoints == 0 && !writing.refreshing) {
    bool past_half = false;
    {
      std::shared_lock lock(writing.journal_lock);
      past_half = writing.journal && writing.journal->past_half();
    }
    // Committing here, between operations, keeps every operation's staged
    // writes in one journal record. Marks whose reserve has grown large are
    // refreshed here too, so that the room held back for them stays small;
    // a failure there is not this operation's: it took back what it staged,
    // and the commit tries again and reports it.
    if (past_half) {
      NTFS_TRY_STATUS(commit());
    } else if (stale_entries_due()) {
      (void)refresh_stale_entries();
    }
  }
  if (writing.savepoints == 0) {
    {
      std::shared_lock lock(writing.journal_lock);
      writing.began_on_empty_journal = !writing.journal || writing.journal->is_empty();
    }
    record_undo(*this, true);
  }
  ++writing.savepoints;
  return Savepoint(*this);
}

Savepoint::Savepoint(Volume& volume)
    : volume_(&volume), depth_(volume.writing.savepoints), unjournaled_mark_(volume.writing.unjournaled) {
  {
    std::unique_lock lock(volume.writing.journal_lock);
    if (volume.writing.journal) journal_mark_ = volume.writing.journal->open_mark();
  }
  mft_ = volume.mft();
  {
    std::lock_guard lock(volume.mft_bitmap.lock);
    mft_bitmap_mark_ = volume.mft_bitmap.undo_mark();
  }
  std::lock_guard lock(volume.clusters.lock);
  if (auto& a = volume.clusters.allocator) {
    if (!a->records_undo()) a->record_undo(true);
    allocator_mark_ = a->undo_mark();
  } else {
    counted_free_ = volume.clusters.counted_free;
    held_releases_ = volume.clusters.held_releases;
  }
}

Savepoint::Savepoint(Savepoint&& other) noexcept
    : volume_(other.volume_),
      depth_(other.depth_),
      unjournaled_mark_(other.unjournaled_mark_),
      journal_mark_(other.journal_mark_),
      mft_(std::move(other.mft_)),
      mft_bitmap_mark_(other.mft_bitmap_mark_),
      allocator_mark_(other.allocator_mark_),
      counted_free_(other.counted_free_),
      held_releases_(std::move(other.held_releases_)) {
  other.volume_ = nullptr;
}

Savepoint::~Savepoint() {
  if (volume_) rollback();
}

void Savepoint::keep() {
  if (!volume_) return;
  Volume& v = *volume_;
  close();
  settle_device(v);
}

bool Savepoint::rollback() {
  if (!volume_) return true;
  Volume& v = *volume_;
  bool whole = true;
  {
    std::unique_lock lock(v.writing.journal_lock);
    if (v.writing.journal && journal_mark_) whole = v.writing.journal->undo_to(*journal_mark_);
  }
  {
    std::lock_guard lock(v.clusters.lock);
    if (allocator_mark_) {
      if (v.clusters.allocator) v.clusters.allocator->undo_to(*allocator_mark_);
    } else if (v.clusters.allocator) {
      // Loaded by this operation: unload it, as it was before.
      v.clusters.allocator.reset();
      v.clusters.bitmap_runs.clear();
      v.clusters.counted_free = counted_free_;
      v.clusters.held_releases = held_releases_;
    }
  }
  {
    std::lock_guard lock(v.mft_bitmap.lock);
    v.mft_bitmap.undo_to(mft_bitmap_mark_);
  }
  if (v.mft() != mft_) v.restore_mft(mft_);
  v.cache.staged_dropped();
  if (!whole || v.writing.unjournaled != unjournaled_mark_) {
    whole = false;
    v.writing.device_ahead = true;
  }
  close();
  settle_device(v);
  return whole;
}

void Savepoint::settle_device(Volume& v) {
  if (depth_ != 1) return;
  if (v.writing.device_ahead) {
    v.reread_after_partial_change();
  } else if (v.writing.spilled) {
    v.finish_spilled_change();
  }
}

void Savepoint::close() {
  Volume& v = *volume_;
  volume_ = nullptr;
  // Savepoints close innermost first; anything else is a bug in the engine.
  if (v.writing.savepoints != depth_) std::abort();
  // Stopping the undo logs lets every mark go.
  if (--v.writing.savepoints == 0) {
    record_undo(v, false);
  } else if (journal_mark_) {
    std::unique_lock lock(v.writing.journal_lock);
    if (v.writing.journal) v.writing.journal->close_mark();
  }
}

void Volume::reread_after_partial_change() {
  writing.device_ahead = false;
  writing.spilled = false;
  writing.needs_repair = true;
  // Nothing is staged past the operation's start: a rollback over a commit
  // empties the pending set, and without a journal there is none. So the
  // device holds every byte there is, as at mount.
  if (!reload_mft()) writing.writes_enabled = false;
  std::shared_lock lock(writing.journal_lock);
  if (const auto& j = writing.journal) {
    // From here on a crash must lead to a repair, not to a replay that
    // would call the volume sound.
    auto closed = journal::write_session(device_, j->extents(), j->serial(), false);
    if (!closed || device_.flush() != 0) writing.device_failed = true;
  }
}

void Volume::finish_spilled_change() {
  writing.spilled = false;
  if (!commit()) return;  // device_failed is latched: the session block stays closed
  std::shared_lock lock(writing.journal_lock);
  if (writing.needs_repair || !writing.journal) return;
  const auto& j = writing.journal;
  auto opened = journal::write_session(device_, j->extents(), j->serial(), true);
  if (!opened || device_.flush() != 0) writing.device_failed = true;
}

}  // namespace ntfs_core::volume
