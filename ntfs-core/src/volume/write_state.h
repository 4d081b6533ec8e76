// The state of writing to a volume: the attached journal with its lock and
// the flags of the write session.
#pragma once

#include <atomic>
#include <memory>
#include <shared_mutex>

#include "journal/journal.h"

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
};

}  // namespace ntfs_core::volume
