/*
 * Keeps the toggle's state beside the login item's registration, which is read at construction and
 * after a failed change.
 */
#include "launch_at_login.h"

namespace varno {

LaunchAtLogin::LaunchAtLogin(loginitem::SMAppService& service) : service_(service), launchAtLogin_(registered()) {}

bool LaunchAtLogin::registered() const { return service_.status() == loginitem::SMAppService::Status::enabled; }

void LaunchAtLogin::launchAtLoginChanged(bool value) {
  launchAtLogin_ = value;
  auto changed = value ? service_.registerService() : service_.unregisterService();
  // After a success the requested value stands without asking again.
  if (!changed) launchAtLogin_ = registered();
}

}  // namespace varno
