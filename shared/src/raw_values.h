// Enumerations whose raw value is a fixed string per case, with the cases
// numbered 0..N-1 in their declared order.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace shared {

template <class Enum, size_t N>
constexpr std::optional<Enum> caseOfRawValue(const std::array<std::string_view, N>& rawValues,
                                             std::string_view raw) {
  for (size_t i = 0; i < N; ++i) {
    if (rawValues[i] == raw) return Enum(i);
  }
  return std::nullopt;
}

}  // namespace shared
