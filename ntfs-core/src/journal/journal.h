// The volume's write-ahead journal.
//
// Staged writes collect in `pending`; a commit writes them into the journal
// file as one record and moves them to `committed`; a checkpoint writes the
// committed bytes home and ends the record chain by zeroing block 0. After a
// crash, `replay` writes the chain found from offset 0 home.
//
// Device order, on which recovery relies: a record is written only after a
// flush and is flushed before its bytes count as committed; committed bytes
// are home and flushed before block 0 is zeroed; block 0 is zeroed and
// flushed before memory forgets the chain. So after any crash either the home
// locations hold the committed bytes or a valid chain holding them starts at
// offset 0.
//
// A write that goes straight to the device over bytes that a record of the
// current chain may hold must come after a checkpoint (`prepare_direct`):
// otherwise a replay would put the record's older bytes back over it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/block_device.h"
#include "journal/buffer_pool.h"
#include "journal/journal_file.h"
#include "journal/journal_record.h"
#include "journal/journal_session.h"
#include "journal/journal_writes.h"

namespace ntfs_core::journal {

// A commit whose record would reach the session block even in an empty
// record area (ENOSPC).
inline constexpr int32_t kErrnoJournalFull = 28;

// Room counted for a record's header and up to two entries that a staged
// write can add by splitting older ones.
inline constexpr uint64_t kRecordOverhead = 96;

class Journal {
 public:
  Journal(uint64_t file_record, std::vector<Extent> extents, uint64_t serial, uint64_t generation);

  void insert(uint64_t offset, std::span<const uint8_t> bytes);
  // Lays committed, then pending bytes over a buffer just read from the device.
  void patch_read(uint64_t offset, std::span<uint8_t> buffer) const;
  // After a write went straight to the device: brings both sets' copies of
  // those bytes up to date.
  void patch_pending(uint64_t offset, std::span<const uint8_t> bytes);

  // True when staging `length` more bytes keeps the next record inside the
  // record area.
  bool has_room(uint64_t length) const;
  // True when the record area in use and the record that the pending set
  // would need take more than half of the capacity.
  bool past_half() const;
  // Nothing pending, committed or in the record area.
  bool is_empty() const;

  // Undo of the pending set. While recording, every change of pending keeps
  // what it replaced; `undo_to` puts pending back as it was at a mark, the
  // newest change first. A commit makes what it moved durable: marks taken
  // before it can then be undone only down to the commit, and `undo_to`
  // says so by returning false.
  //
  // Marks nest: `open_mark` takes one, `close_mark` lets the newest one go.
  // A change that lies inside the range of a change kept since the newest
  // open mark (and that no later kept change overlaps) keeps nothing: undoing
  // that older change puts back its whole range, so a buffer rewritten many
  // times in one operation has one before-image.
  void record_undo(bool on);
  uint64_t open_mark();
  void close_mark();
  bool undo_to(uint64_t mark);

  // True when a direct write over the range needs a checkpoint first: the
  // range overlaps committed bytes, or a failed commit or checkpoint may have
  // left records on disk that memory does not account for and the range
  // overlaps pending bytes.
  bool overlaps_journaled(uint64_t offset, uint64_t length) const;
  // Call before writing `bytes` straight to the device: checkpoints when
  // `overlaps_journaled`, then `patch_pending`. On failure nothing is patched
  // and the direct write must not be made.
  IoStatus prepare_direct(BlockDevice& device, uint64_t offset, std::span<const uint8_t> bytes);

  // On failure pending, committed, sequence and offset are as before (a
  // checkpoint made first stays made).
  IoStatus commit(BlockDevice& device);
  // On failure committed, generation, sequence and offset are as before.
  IoStatus checkpoint(BlockDevice& device);
  IoStatus commit_and_checkpoint(BlockDevice& device);

  const std::vector<Extent>& extents() const { return extents_; }
  uint64_t file_record() const { return file_record_; }
  uint64_t capacity() const { return capacity_; }
  uint64_t serial() const { return serial_; }
  uint64_t generation() const { return generation_; }
  uint64_t sequence() const { return sequence_; }
  uint64_t offset() const { return offset_; }
  const Writes& pending() const { return pending_; }
  const Writes& committed() const { return committed_; }
  // A failed commit or checkpoint touched the record area: the chain on disk
  // may differ from memory's view until the next checkpoint.
  bool chain_in_doubt() const { return chain_in_doubt_; }

 private:
  // offset + roundup(16 x entries + bytes + 96, 4096) <= capacity.
  bool fits(uint64_t bytes, uint64_t entries) const;

  std::vector<Extent> extents_;
  uint64_t file_record_;
  uint64_t capacity_;
  uint64_t serial_;
  uint64_t generation_;
  uint64_t sequence_ = 0;
  uint64_t offset_ = 0;
  // What a change of pending replaced: the entries that overlapped
  // [offset, offset + length), the whole range the change touched. A change
  // that replaced one entry's bytes exactly keeps that entry's buffer in
  // `whole` instead.
  struct Undo {
    uint64_t offset;
    uint64_t length;
    Writes::Entries entries;
    std::vector<uint8_t> whole;
  };
  // Keeps what a change of [offset, offset + length) of pending replaces.
  void remember(uint64_t offset, uint64_t length);
  // True when an undo kept since the newest open mark already puts back
  // [offset, offset + length) as it was at that mark.
  bool covered(uint64_t offset, uint64_t length) const;
  // Drops the undo log, giving its buffers to the pool.
  void drop_undo();

  Writes pending_;
  Writes committed_;
  bool chain_in_doubt_ = false;
  bool recording_ = false;
  std::vector<Undo> undo_;
  uint64_t undo_base_ = 0;  // changes dropped from the log by commits
  std::vector<uint64_t> marks_;  // the open marks, oldest first
  // Buffers let go by the sets and the undo log, for later staged writes.
  BufferPool spare_;
  // Kept across commits: a record and the joined runs of a checkpoint are
  // built in the same memory each time.
  std::vector<uint8_t> record_;
  std::vector<uint8_t> joined_;
};

// Writes home the valid chain of records from offset 0 (this serial, sequences
// 0, 1, ... of one generation, intact payloads, entries inside the volume),
// then zeroes block 0. True when anything was replayed. Leaves the session
// block alone.
IoResult<bool> replay(BlockDevice& device, Extents extents, uint64_t serial, uint64_t volume_size);

}  // namespace ntfs_core::journal
