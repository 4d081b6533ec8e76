// A mounted volume's name and UUID string as the platform reports them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mounts {

struct VolumeValues {
  std::optional<std::string> name;
  std::optional<std::string> uuidString;

  bool operator==(const VolumeValues&) const = default;
};

// The canonical text of a UUID (upper-case hexadecimal, 8-4-4-4-12) when
// `text` is one in either letter case; none otherwise.
std::optional<std::string> canonicalUUIDString(std::string_view text);

}  // namespace mounts
