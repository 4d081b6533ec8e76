// The state of writing to a volume: the attached journal with its lock and
// the flags of the write session.
#pragma once

#include <atomic>
#include <memory>
#include <shared_mutex>

#include "journal/journal.h"
#include "volume/index/stale_entries.h"

namespace ntfs_core::volume {

struct WriteState {
  // Guards `journal`: read mode to lay staged bytes over reads, write mode to
  // stage, commit or checkpoint.
  mutable std::shared_mutex journal_lock;
  std::unique_ptr<journal::Journal> journal;  // absent until attached
  bool writes_enabled = false;                // the write check passed
  std::atomic<bool> logfile_reset{false};     // $LogFile filled with 0xFF this mount
  std::atomic<bool> session_open{false};      // session block written, volume marked dirty
  bool device_failed = false;                 // a device write failed this mount; never cleared
  bool direct_writes = false;                 // staged writes go straight to the device
  // Each device write is flushed before the next: with no journal to order
  // them, a device cache could otherwise keep a later write and lose an
  // earlier one it depends on.
  bool write_through = false;
  // Open savepoints (their nesting depth), and whether the outermost one
  // began on an empty journal: only such an operation may commit in its
  // middle, when its own staged writes outgrow the journal.
  unsigned savepoints = 0;
  bool began_on_empty_journal = false;

  // Writes of an operation that no rollback takes back, counted while a
  // savepoint is open: staged writes that reached the device because no
  // journal is attached or because they outgrew it. (Direct writes go to
  // space that no record names yet, or to the session's marks.)
  uint64_t unjournaled = 0;
  // The operation under way rolled back over such writes, or over a commit
  // of its own: the device holds part of it. It may write nothing more, and
  // when it ends memory is read again from the device.
  bool device_ahead = false;
  // The operation under way committed in its middle: the session block was
  // closed first, so that a power cut before the rest is home asks for a
  // repair; it is opened again once the whole operation is home.
  bool spilled = false;
  // A failed change left part of itself on the device: for the rest of the
  // mount the volume stays marked for repair (dirty, session block closed).
  bool needs_repair = false;

  // Records whose parents' index keys await their refresh, and whether that
  // refresh is running (it must not start a commit of its own).
  StaleEntries stale_entries;
  bool refreshing = false;
};

}  // namespace ntfs_core::volume
