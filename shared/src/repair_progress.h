// The state of a background repair started at a volume's load.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "raw_values.h"

namespace shared {

enum class RepairProgress : uint8_t { running, succeeded, failed };

inline constexpr std::array<std::string_view, 3> kRepairProgressRawValues = {
    "running", "succeeded", "failed"};

constexpr std::string_view rawValue(RepairProgress progress) {
  return kRepairProgressRawValues[size_t(progress)];
}

constexpr std::optional<RepairProgress> repairProgress(std::string_view raw) {
  return caseOfRawValue<RepairProgress>(kRepairProgressRawValues, raw);
}

}  // namespace shared
