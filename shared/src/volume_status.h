// One volume's state as the module last decided it.
#pragma once

#include <optional>
#include <string>

#include "foundation/date.h"
#include "read_only_reason.h"
#include "repair_progress.h"

namespace shared {

struct VolumeStatus {
  std::string name;                       // the volume label (or "NTFS")
  bool writable = false;                  // mounted read-write
  std::optional<ReadOnlyReason> reason;   // absent when writable
  std::optional<std::string> detail;      // the engine's refusal or repair text
  std::optional<RepairProgress> repair;   // absent when no repair started at this load
  foundation::Date updated;               // when the status was written

  friend bool operator==(const VolumeStatus&, const VolumeStatus&) = default;
};

}  // namespace shared
