// What a kept stat of a record still holds for, past changes that touched
// other records.
//
// The engine's change count moves on with every change; a stat kept at one
// count holds while the count stays. The create and remove requests account
// for their own changes: each one notes the records whose stat it changed
// (the directory, the item made or removed) and the directories it made a
// name in, then counts itself as accounted for. A kept stat then holds while
// no change went unaccounted for and none touched its record, so removing
// one file of a directory leaves what lookups found of the others usable.
//
// Records share counters (a record's slot is its number modulo the table's
// size): a change may make another record's stat look stale, never the
// reverse.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "engine.h"

namespace fsmodule {

// What a kept stat depends on; equal marks mean it holds.
struct StatMark {
  uint64_t unaccounted = 0;  // the engine's changes no request accounted for
  uint64_t record = 0;       // the changes accounted to the record's slot
  uint64_t namesMade = 0;    // names made in the directory it was found in
  bool operator==(const StatMark&) const = default;
};

class ChangeMarks {
 public:
  static constexpr size_t kSlots = 4096;

  explicit ChangeMarks(const Engine& engine) : engine_(engine) {}

  // The engine's changes not accounted for. The engine's count is read
  // first: a change half accounted for reads as unaccounted.
  uint64_t unaccounted() const;
  // The mark of the record's stat now (found in `directory`, when it was
  // found by name); the slots are read after the counts.
  StatMark mark(uint64_t record, uint64_t directory = 0) const { return markSince(unaccounted(), record, directory); }
  // The same with the unaccounted count read before a reading call, for a
  // record that call found: no accounted change may run in between (the
  // namespace lock is held).
  StatMark markSince(uint64_t unaccounted, uint64_t record, uint64_t directory = 0) const;

  // One successful change of the engine, with the records whose stat it
  // changed and the directory it made a name in (none: 0). Called after
  // the engine's call returned, with no other accounted change under way.
  void accountFor(std::initializer_list<uint64_t> touched, uint64_t madeNameIn = 0);

 private:
  static size_t slot(uint64_t record) { return record % kSlots; }

  const Engine& engine_;
  std::atomic<uint64_t> accounted_{0};
  std::array<std::atomic<uint64_t>, kSlots> touched_{};
  std::array<std::atomic<uint64_t>, kSlots> namesMade_{};
};

}  // namespace fsmodule
