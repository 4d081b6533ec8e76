// One volume's permissions, as the user last set them.
#pragma once

#include <optional>
#include <string>

#include "foundation/date.h"

namespace shared {

struct VolumeSetting {
  std::string name;                                // the volume's name as last seen
  bool alwaysWrite = false;                        // writing always allowed
  std::optional<foundation::Date> grantedUntil;    // writing allowed while in the future
  std::optional<foundation::Date> repairUntil;     // repair wanted at loads before it

  friend bool operator==(const VolumeSetting&, const VolumeSetting&) = default;
};

}  // namespace shared
