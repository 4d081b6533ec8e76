// Record writes and write sessions: the session's marks on disk ($LogFile
// filled with 0xFF, the session block, the $Volume dirty flag), commits, the
// clean mark and the recovery of an interrupted session.
#include "volume/core/session.h"

#include <algorithm>

#include "base/bytes.h"
#include "journal/journal.h"
#include "volume/core/mount.h"
#include "volume/core/volume.h"

namespace ntfs_core::volume {

using attribute::kTypeData;
using attribute::kTypeVolumeInformation;
using bytes::checked_add;
using bytes::checked_mul;
using record::FileRecord;

namespace {

Status from_write(int32_t number) { return fail(Error::from_write_errno(number)); }

Status flush_device(Volume& v) {
  int32_t rc = v.device().flush();
  return rc == 0 ? Status() : from_write(rc);
}

// A failed journal-file write latches the device-failed flag.
Status journal_write(Volume& v, const journal::IoStatus& r) {
  if (r) return {};
  v.writing.device_failed = true;
  return from_write(r.error());
}

bool journal_attached(const Volume& v) {
  std::shared_lock lock(v.writing.journal_lock);
  return v.writing.journal != nullptr;
}

Status fill_logfile(Volume& v) {
  auto record = NTFS_TRY(v.read_record(kLogFileRecord));
  auto stream = NTFS_TRY(v.open_stream(record, kTypeData, ""));
  if (!stream) return corrupt(kLogFileHasNoData);
  const auto* nr = stream->non_resident();
  if (!nr) return corrupt(kLogFileIsResident);
  // The same bytes for every piece and every mount: made once.
  static const std::vector<uint8_t> ones(size_t(kLogFileFillPiece), 0xFF);
  for (uint64_t at = 0; at < nr->data_size; at += kLogFileFillPiece) {
    const size_t n = size_t(std::min(kLogFileFillPiece, nr->data_size - at));
    NTFS_TRY_STATUS(v.write_stream_runs(nr->runs, at, std::span(ones).first(n), true));
  }
  return {};
}

// Puts an old journal file that no journal is attached to out of use: its
// record chain ended and its session block closed.
Status neutralise_journal_file(Volume& v) {
  auto root = NTFS_TRY(v.read_record(kRootRecord));
  auto found = NTFS_TRY(v.lookup_name(root, kJournalFileName));
  if (!found) return {};
  auto file = NTFS_TRY(v.read_record(found->record));
  auto extents = v.journal_layout(file);
  if (!extents) return {};
  NTFS_TRY_STATUS(journal_write(v, journal::erase(v.device(), *extents)));
  return journal_write(v, journal::write_session(v.device(), *extents, v.boot().serial, false));
}

// The bytes the device holds at [offset, offset + length) of $MFT, without
// the journal's staged bytes.
Result<std::vector<uint8_t>> read_mft_device(Volume& v, uint64_t offset, uint64_t length) {
  const auto pieces = NTFS_TRY(v.map_runs(*v.clone_mft_runs(), offset, length));
  std::vector<uint8_t> out(length, 0);
  size_t done = 0;
  for (const auto& piece : pieces) {
    if (piece.device) {
      if (int32_t rc = v.device().read(*piece.device, out.data() + done, piece.length); rc != 0)
        return fail(Error::device(rc));
    }
    done += piece.length;
  }
  return out;
}

// The keys that marks refresh are staged with the changes that marked them,
// so every commit holds them. A failed refresh fails the commit: its own
// savepoint took back what it staged, and the marks stay for the next try.
Status refresh_before_commit(Volume& v) {
  auto refreshed = v.refresh_stale_entries();
  if (refreshed || refreshed.error().kind() != ErrorKind::NoSpace) return refreshed;
  // Rarely a refresh outgrows the room held back for it (larger blocks, more
  // names): what is staged is committed first, keys as they were, and the
  // refresh goes into the emptied journal.
  {
    std::unique_lock lock(v.writing.journal_lock);
    NTFS_TRY_STATUS(journal_write(v, v.writing.journal->commit_and_checkpoint(v.device())));
  }
  return v.refresh_stale_entries();
}

}  // namespace

Status Volume::write_record(const FileRecord& record) {
  if (!writing.writes_enabled) return fail(Error::not_safe_to_write(kWritesNotEnabled));
  NTFS_TRY_STATUS(begin_modification());
  auto sp = NTFS_TRY(savepoint());
  auto image = NTFS_TRY(record.to_disk());
  auto position = checked_mul(record.number, record_size());
  if (!position) return corrupt(kWritePastEndOfRunlist);
  NTFS_TRY_STATUS(write_runs(*clone_mft_runs(), *position, image));
  if (record.number < mirrored_records()) {
    auto base = checked_mul(boot_.mftmirr_lcn, cluster_size());
    auto at = base ? checked_add(*base, *position) : std::nullopt;
    if (!at) return corrupt(kRunOutsideVolume);
    NTFS_TRY_STATUS(write_staged(*at, image));
  }
  sp.keep();
  return {};
}

Status Volume::begin_modification() {
  if (!writing.logfile_reset.exchange(true)) {
    if (auto filled = fill_logfile(*this); !filled) {
      writing.logfile_reset = false;
      return filled;
    }
  }
  return begin_session();
}

Status Volume::begin_session() {
  if (writing.session_open.exchange(true)) return {};
  auto failed = [&](Status s) {
    writing.session_open = false;
    return s;
  };
  {
    std::shared_lock lock(writing.journal_lock);
    if (const auto& j = writing.journal) {
      auto written = journal_write(*this, journal::write_session(device_, j->extents(), j->serial(), true));
      if (!written) return failed(written);
      if (auto flushed = flush_device(*this); !flushed) return failed(flushed);
    }
  }
  if (auto dirty = set_dirty(true); !dirty) return failed(dirty);
  if (!journal_attached(*this)) {
    if (auto old = neutralise_journal_file(*this); !old) return failed(old);
  }
  // The marks are on disk now: a failed flush leaves the session open.
  return flush_device(*this);
}

Status Volume::set_dirty(bool on) {
  auto record = NTFS_TRY(read_record(kVolumeRecord));
  auto info = NTFS_TRY(record.find(kTypeVolumeInformation, ""));
  if (!info) return corrupt(kVolumeHasNoInformation);
  if (info->is_non_resident) return corrupt(attribute::kExpectedResident);
  const auto [start, end] = NTFS_TRY(info->resident_range());
  (void)end;
  const size_t at = start + kVolumeFlagsOffset;
  if (at + 2 > record.data.size()) return corrupt(record::kRecordPatchOutOfRange);
  uint8_t flags[2];
  bytes::store_u16(flags, uint16_t((bytes::load_u16(record.data.data() + at) & ~kVolumeDirty) |
                                   (on ? kVolumeDirty : 0)));
  NTFS_TRY_STATUS(record.patch(at, at + 2, flags));

  writing.direct_writes = true;
  Status written = record.to_disk_same_sequence().and_then([&](const std::vector<uint8_t>& image) {
    const uint64_t position = kVolumeRecord * record_size();
    auto base = checked_mul(boot_.mftmirr_lcn, cluster_size());
    auto mirror = base ? checked_add(*base, position) : std::nullopt;
    if (!mirror) return Status(corrupt(kRunOutsideVolume));
    return write_volume_record(image, on, position, *mirror);
  });
  writing.direct_writes = false;
  return written;
}

// The dirty flag is set in $MFT first and cleared in $MFTMirr first, with a
// flush between the two so that a device's volatile cache cannot keep the
// second copy and lose the first: after any power cut either both copies
// agree or $MFT says dirty, and recovery rewrites the mirror. When the second
// copy cannot be written, even on a second try, the first copy is put back as
// the device held it: the two copies never disagree because of us, which the
// mount-time mirror checks of other drivers would refuse.
Status Volume::write_volume_record(std::span<const uint8_t> image, bool on, uint64_t mft_offset,
                                   uint64_t mirror_offset) {
  const auto runs = clone_mft_runs();
  auto write_mft = [&](std::span<const uint8_t> bytes) { return write_runs(*runs, mft_offset, bytes); };
  auto write_mirror = [&](std::span<const uint8_t> bytes) { return write_direct(mirror_offset, bytes); };
  auto read_mirror = [&]() -> Result<std::vector<uint8_t>> {
    std::vector<uint8_t> out(image.size());
    if (int32_t rc = device_.read(mirror_offset, out.data(), out.size()); rc != 0)
      return fail(Error::device(rc));
    return out;
  };

  auto before = on ? read_mft_device(*this, mft_offset, image.size()) : read_mirror();
  NTFS_TRY_STATUS(on ? write_mft(image) : write_mirror(image));
  auto write_second = [&] {
    return flush_device(*this).and_then([&] { return on ? write_mirror(image) : write_mft(image); });
  };
  Status second = write_second();
  if (!second) second = write_second();
  if (!second && before) (void)(on ? write_mft(*before) : write_mirror(*before));
  return second;
}

Status Volume::end_session() {
  NTFS_TRY_STATUS(set_dirty(false));
  writing.session_open = false;
  return flush_device(*this);
}

Status Volume::commit() {
  if (!journal_attached(*this)) return {};
  NTFS_TRY_STATUS(refresh_before_commit(*this));
  {
    std::unique_lock lock(writing.journal_lock);
    NTFS_TRY_STATUS(journal_write(*this, writing.journal->commit_and_checkpoint(device_)));
  }
  std::lock_guard lock(clusters.lock);
  if (clusters.allocator) clusters.allocator->settle();
  // Releases kept across an unload of the allocator have been committed too.
  clusters.held_releases.clear();
  return {};
}

// Durable when it returns: what is staged is journaled, and every write made
// before it (straight data pieces too) is flushed, whether or not there was
// anything to journal. After a failed write of this mount nothing can be
// promised any more.
Status Volume::sync() {
  if (writing.device_failed) return fail(Error::device(Error::kErrnoIo));
  if (journal_attached(*this)) NTFS_TRY_STATUS(refresh_before_commit(*this));
  {
    std::unique_lock lock(writing.journal_lock);
    if (writing.journal && !writing.journal->pending().empty()) {
      // A commit of staged bytes flushes after its last write.
      return journal_write(*this, writing.journal->commit(device_));
    }
  }
  return flush_device(*this);
}

bool Volume::has_uncommitted() {
  {
    std::shared_lock lock(writing.journal_lock);
    const auto& j = writing.journal;
    if (j && (!j->pending().empty() || !j->committed().empty())) return true;
  }
  std::lock_guard lock(clusters.lock);
  if (!clusters.held_releases.empty()) return true;
  return clusters.allocator && clusters.allocator->limbo_count() > 0;
}

Status Volume::mark_clean() {
  if (!writing.device_failed) {
    NTFS_TRY_STATUS(commit());
    if (writing.session_open) {
      std::shared_lock lock(writing.journal_lock);
      if (const auto& j = writing.journal)
        NTFS_TRY_STATUS(journal_write(*this, journal::erase(device_, j->extents())));
    }
  }
  if (!writing.session_open) return flush_device(*this);

  const int32_t rc = device_.flush();
  // A session in which a write failed stays marked: its recovery decides.
  if (writing.device_failed) return fail(Error::device(Error::kErrnoIo));
  if (rc != 0) return from_write(rc);
  // So does one that holds part of a failed change: a repair decides.
  if (writing.needs_repair) return fail(Error::not_safe_to_write(kPartialChangeNeedsRepair));
  NTFS_TRY_STATUS(set_dirty(false));
  NTFS_TRY_STATUS(flush_device(*this));
  writing.session_open = false;
  {
    std::shared_lock lock(writing.journal_lock);
    if (const auto& j = writing.journal)
      NTFS_TRY_STATUS(journal_write(*this, journal::write_session(device_, j->extents(), j->serial(), false)));
  }
  // The clean mark is whole on the medium when this returns.
  return flush_device(*this);
}

namespace {

// Closes the session block of a journal file left open on a clean volume:
// the dirty flag is cleared only once everything is home, so a session block
// still open then (the power was lost between the two) guards nothing.
// Written only when open, so that a recovery of a recovered volume writes
// nothing.
Status close_stale_session_block(Volume& v) {
  const auto file = v.find_journal_file();
  if (!file) return {};
  const auto open = journal::session_open(v.device(), file->extents, v.boot().serial);
  if (!open) return from_write(open.error());
  if (!*open) return {};
  if (auto r = journal::write_session(v.device(), file->extents, v.boot().serial, false); !r)
    return from_write(r.error());
  return flush_device(v);
}

// Zeroes block 0 of the record area when a replay found no chain there but
// the block is not zero: the end of a chain that a cut left half erased.
Status finish_erase(Volume& v, const JournalFile& file) {
  std::vector<uint8_t> block(journal::kBlockSize);
  if (auto r = journal::read_at(v.device(), file.extents, 0, block); !r) return from_write(r.error());
  if (std::all_of(block.begin(), block.end(), [](uint8_t b) { return b == 0; })) return {};
  if (auto r = journal::erase(v.device(), file.extents); !r) return from_write(r.error());
  return flush_device(v);
}

}  // namespace

Status Volume::recover() {
  const auto info = NTFS_TRY(volume_information());
  if (!(info.flags & kVolumeDirty)) {
    NTFS_TRY_STATUS(check_writable(true));
    return close_stale_session_block(*this);
  }
  if (info.major_version != 3 || info.minor_version != 1)
    return fail(Error::not_safe_to_write(kUnsupportedVersion));
  if (NTFS_TRY(logfile_state()) != logfile::LogState::Empty)
    return fail(Error::not_safe_to_write(kDirtyByOtherSystem));
  const auto file = find_journal_file();
  if (!file) return fail(Error::not_safe_to_write(kInterruptedWithoutJournal));
  const auto open = journal::session_open(device_, file->extents, boot_.serial);
  if (!open) return from_write(open.error());
  if (!*open) return fail(Error::not_safe_to_write(kInterruptedOutsideSession));
  const auto replayed =
      journal::replay(device_, file->extents, boot_.serial, cluster_count() * cluster_size());
  if (!replayed) return from_write(replayed.error());
  if (*replayed) NTFS_TRY_STATUS(reload_mft());
  // A recovery cut while erasing the chain leaves bytes that no replay takes.
  if (!*replayed) NTFS_TRY_STATUS(finish_erase(*this, *file));
  NTFS_TRY_STATUS(check_writable(true));
  NTFS_TRY_STATUS(restore_mirror());
  NTFS_TRY_STATUS(end_session());
  if (auto r = journal::write_session(device_, file->extents, boot_.serial, false); !r)
    return from_write(r.error());
  NTFS_TRY_STATUS(flush_device(*this));
  // The replay may have rewritten the journal file's own record: the file it
  // names now is the one later mounts read, and its block must be closed too.
  return close_stale_session_block(*this);
}

}  // namespace ntfs_core::volume
