// The running application: brought to the front on request (its windows then
// show above other applications'), sent back when another application comes
// forward, and terminated, which ends its main loop. Main loop only.
#pragma once

#include "mainloop/main_loop.h"

namespace appkit {

class NSApplication {
 public:
  // Starts in the background, as a menu-bar application does.
  explicit NSApplication(mainloop::MainLoop& loop);

  // Brings the application to the front; `ignoringOtherApps` false leaves it
  // where it is while another application is in front (here: always).
  void activateIgnoringOtherApps(bool ignoringOtherApps);
  bool isActive() const { return active_; }

  // Makes the main loop's run() return.
  void terminate();
  bool terminated() const { return terminated_; }

  // The tests' side: another application comes to the front.
  void resignActive() { active_ = false; }

 private:
  mainloop::MainLoop& loop_;
  bool active_ = false;
  bool terminated_ = false;
};

}  // namespace appkit
