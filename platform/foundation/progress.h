// The progress of a piece of work counted in units.
#pragma once

#include <cstdint>

namespace foundation {

struct Progress {
  int64_t totalUnitCount = 0;
  int64_t completedUnitCount = 0;

  bool isFinished() const { return completedUnitCount >= totalUnitCount; }
};

}  // namespace foundation
