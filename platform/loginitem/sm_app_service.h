// The application's registration to start at login: an XDG autostart entry
// (<autostart directory>/<identifier>.desktop) that starts the executable
// with the environment it was registered with (the application's own
// settings, which a session started at login does not have).
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "foundation/error.h"

namespace loginitem {

class SMAppService {
 public:
  enum class Status : int { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };

  using Environment = std::vector<std::pair<std::string, std::string>>;

  SMAppService(std::filesystem::path autostartDirectory, std::string identifier, std::filesystem::path executable,
               Environment environment = {});

  // This process as the application with `identifier`: the entry lives in
  // $XDG_CONFIG_HOME/autostart (else ~/.config/autostart) and starts
  // /proc/self/exe's target with this process's VARNO_* variables.
  static SMAppService mainAppService(std::string identifier);

  // enabled while the entry exists and is not hidden.
  Status status() const;
  // Writes the entry; fails when it cannot be written.
  foundation::Status registerService();
  // Removes the entry; fails when there is none or it cannot be removed.
  foundation::Status unregisterService();

  std::filesystem::path entryPath() const;

 private:
  std::filesystem::path directory_;
  std::string identifier_;
  std::filesystem::path executable_;
  Environment environment_;
};

// The variables of this process's environment whose names start with
// `prefix`, in name order.
SMAppService::Environment environmentWithPrefix(std::string_view prefix);

}  // namespace loginitem
