// The menu's "start at login" toggle: its state mirrors the login item's
// registration when made, and returns to the registration's actual state when
// a change fails.
#pragma once

#include "loginitem/sm_app_service.h"

namespace varno {

class LaunchAtLogin {
 public:
  // Reads the registration once: on when the service's status is enabled.
  explicit LaunchAtLogin(loginitem::SMAppService& service);

  bool launchAtLogin() const { return launchAtLogin_; }
  // The toggle was set to `value`: registers or unregisters; on failure the
  // state becomes the service's actual state, silently.
  void launchAtLoginChanged(bool value);

 private:
  bool registered() const;

  loginitem::SMAppService& service_;
  bool launchAtLogin_;
};

}  // namespace varno
