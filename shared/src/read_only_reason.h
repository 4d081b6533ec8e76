// Why a volume was mounted read-only. The raw value of each case is its name.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "raw_values.h"

namespace shared {

enum class ReadOnlyReason : uint8_t {
  notAllowed,         // the user has not allowed writing this volume
  deviceReadOnly,     // the block device does not accept writes
  windowsLogInUse,    // the volume's $LogFile is in use
  windowsHibernated,  // Windows is hibernated on the volume
  markedDirty,        // marked dirty by another system, or pending maintenance
  needsRepair,        // an interrupted session cannot be brought back without a repair
  unsupported,        // NTFS version or $MFT state not supported for writing
  other,              // any other refusal
};

inline constexpr std::array<std::string_view, 8> kReadOnlyReasonRawValues = {
    "notAllowed",  "deviceReadOnly", "windowsLogInUse", "windowsHibernated",
    "markedDirty", "needsRepair",    "unsupported",     "other",
};

constexpr std::string_view rawValue(ReadOnlyReason reason) {
  return kReadOnlyReasonRawValues[size_t(reason)];
}

constexpr std::optional<ReadOnlyReason> readOnlyReason(std::string_view raw) {
  return caseOfRawValue<ReadOnlyReason>(kReadOnlyReasonRawValues, raw);
}

}  // namespace shared
