// The whole settings file: the user's write permissions and repair requests,
// keyed by volume UUID string. Default-constructed it is the default settings
// (nothing allowed), used wherever the file cannot be read.
#pragma once

#include <map>
#include <string>

#include "volume_setting.h"

namespace shared {

inline constexpr std::string_view kWriteSettingsFile = "write-settings.json";

struct WriteSettings {
  bool writeAll = false;                          // writing allowed on every volume
  std::map<std::string, VolumeSetting> volumes;   // by volume UUID string

  friend bool operator==(const WriteSettings&, const WriteSettings&) = default;
};

}  // namespace shared
