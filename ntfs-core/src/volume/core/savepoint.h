// All-or-nothing operations. Every changing operation opens a savepoint at
// its start and keeps it at its end; anything else rolls it back:
//
//   auto sp = NTFS_TRY(volume.savepoint());
//   ... stage writes, claim clusters and records ...
//   sp.keep();
//
// A rollback puts back what the operation changed in memory: the journal's
// pending set, the allocator (claims, releases, deferred releases, free count,
// hint), the record-bitmap copy and the $MFT layout; cached views of files
// are dropped. The caches of device bytes need nothing: they lie below the
// pending set, and only real device writes change them. What the operation
// wrote straight to the device stays there; it must be bytes that nothing
// references yet (new clusters) or marks of the write session.
//
// Each part keeps an undo log of its changes while a savepoint is open, so a
// savepoint costs nothing when nothing changes. Savepoints nest: an inner one
// is kept or rolled back before its outer one, and rolling back the outer one
// undoes the inner one's kept work too.
//
// The journal is never committed inside an operation: opening the outermost
// savepoint commits first when the journal is more than half full, and a
// staged write that no longer fits fails with NoSpace (the caller commits and
// runs the operation again). Only an operation that began on an empty journal
// and still outgrows it commits in its middle; such an operation cannot be
// rolled back past that commit.
//
// A rollback that cannot put the device back (the operation committed in its
// middle, or wrote metadata with no journal attached) does what a crash
// would need: the operation may write nothing more, and when the outermost
// savepoint closes, memory is read again from the device and the volume is
// left marked for repair for the rest of the mount (the dirty flag kept, the
// session block closed). The order in which every operation writes (claims
// before the records that use them, records before the releases they allow)
// keeps such a part of an operation repairable.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "volume/space/allocator.h"
#include "volume/space/mft_layout.h"

namespace ntfs_core::volume {

class Volume;

class [[nodiscard]] Savepoint {
 public:
  Savepoint(Savepoint&& other) noexcept;
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;
  Savepoint& operator=(Savepoint&&) = delete;
  // Rolls back unless kept.
  ~Savepoint();

  // The operation succeeded: its changes stay (for an inner savepoint, until
  // its outer one decides).
  void keep();
  // Puts back what changed since the savepoint was opened. False when a
  // commit in the middle of the operation made part of it durable: memory
  // is then put back only as far as it can be.
  bool rollback();

 private:
  friend class Volume;
  explicit Savepoint(Volume& volume);
  void close();
  // After the outermost savepoint closed: reads memory again when the device
  // holds part of a failed operation, or brings a spilled one home.
  void settle_device(Volume& v);

  Volume* volume_;
  unsigned depth_;  // this savepoint's depth, 1 for the outermost
  uint64_t unjournaled_mark_ = 0;
  std::optional<uint64_t> journal_mark_;
  SharedMftLayout mft_;
  size_t mft_bitmap_mark_ = 0;
  // The allocator's mark when it was loaded; else what an unloaded allocator
  // keeps, restored when the operation loaded it.
  std::optional<allocator::Allocator::UndoMark> allocator_mark_;
  std::optional<uint64_t> counted_free_;
  std::vector<allocator::Extent> held_releases_;
};

}  // namespace ntfs_core::volume
