// A 128-bit universally unique identifier, kept as its 16 bytes as given (no
// version or variant bits are set or tested).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace foundation {

class UUID {
 public:
  using Bytes = std::array<uint8_t, 16>;

  constexpr UUID() = default;
  constexpr explicit UUID(const Bytes& bytes) : bytes_(bytes) {}
  // Parses the 8-4-4-4-12 text in either letter case; none for anything else.
  static std::optional<UUID> fromString(std::string_view text);

  constexpr const Bytes& bytes() const { return bytes_; }
  // The canonical text: upper-case hexadecimal in groups of 8-4-4-4-12
  // separated by hyphens.
  std::string uuidString() const;

  constexpr auto operator<=>(const UUID&) const = default;

 private:
  Bytes bytes_{};
};

}  // namespace foundation
