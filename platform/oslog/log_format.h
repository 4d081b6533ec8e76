// Renders a log format: printf conversions (%d, %ld, %lld, %u, %lu, %llu,
// %zu, %hhu, %hhd, %x, %f, %s, %%) with optional annotations before the
// conversion letter: {public}, {private} (both shown, since every argument
// here is logged public), and {bool}, which shows an integer as "true" or
// "false". An argument of the wrong kind, or a missing one, renders as "<?>"
// instead of failing.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace oslog {

using Argument = std::variant<int64_t, uint64_t, double, std::string>;

template <class T>
Argument argument(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return int64_t(value);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return int64_t(value);
  } else if constexpr (std::is_integral_v<T>) {
    return uint64_t(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    return double(value);
  } else {
    return std::string(std::string_view(value));
  }
}

std::string render(std::string_view format, std::span<const Argument> arguments);

}  // namespace oslog
