// When the last changing request of a volume began, so that the commit timer
// can mark the volume clean once per quiet period.
#pragma once

#include <optional>

#include "dispatch/time.h"
#include "foundation/lock.h"

namespace fsmodule {

class Idle {
 public:
  // Notes that a changing request begins now.
  void touch();
  // True, forgetting the last change, when it began at least `seconds` ago;
  // false when there was none since the last true.
  bool elapsed(double seconds);

 private:
  std::optional<dispatch::Time> last_;
  foundation::Lock lock_;
};

}  // namespace fsmodule
