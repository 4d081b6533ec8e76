/*
 * Keeps activation and termination as flags; terminate() also quits the referenced loop, which
 * must outlive the application.
 */
#include "appkit/application.h"

namespace appkit {

NSApplication::NSApplication(mainloop::MainLoop& loop) : loop_(loop) {}

void NSApplication::activateIgnoringOtherApps(bool ignoringOtherApps) {
  if (ignoringOtherApps) active_ = true;
}

void NSApplication::terminate() {
  terminated_ = true;
  loop_.quit();
}

}  // namespace appkit
