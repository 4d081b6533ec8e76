#include "change_marks.h"

namespace fsmodule {

uint64_t ChangeMarks::unaccounted() const {
  const uint64_t changes = engine_.changeCount();
  return changes - accounted_.load();
}

StatMark ChangeMarks::markSince(uint64_t unaccounted, uint64_t record, uint64_t directory) const {
  StatMark m;
  m.unaccounted = unaccounted;
  m.record = touched_[slot(record)].load();
  if (directory != 0) m.namesMade = namesMade_[slot(directory)].load();
  return m;
}

void ChangeMarks::accountFor(std::initializer_list<uint64_t> touched, uint64_t madeNameIn) {
  // The slots move before the accounted count: a reader that sees the
  // change counted sees its slots moved too.
  for (const uint64_t record : touched) touched_[slot(record)].fetch_add(1);
  if (madeNameIn != 0) namesMade_[slot(madeNameIn)].fetch_add(1);
  accounted_.fetch_add(1);
}

}  // namespace fsmodule
