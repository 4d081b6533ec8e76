// A mounted volume's name and UUID string as the platform reports them.
#pragma once

#include <optional>
#include <string>

namespace mounts {

struct VolumeValues {
  std::optional<std::string> name;
  std::optional<std::string> uuidString;

  bool operator==(const VolumeValues&) const = default;
};

}  // namespace mounts
