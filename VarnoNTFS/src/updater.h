// The application's updater: the software-update framework's standard
// controller, started at once when made. The application makes one at
// launch, after the monitor and the notifier, and keeps it for the process's
// life; scheduled checks, downloads and dialogs are the framework's.
#pragma once

#include <memory>

#include "mainloop/main_loop.h"
#include "updates/software_updater.h"

namespace varno {

class Updater {
 public:
  Updater(mainloop::MainLoop& loop, updates::SoftwareUpdater::Configuration configuration);

  updates::SoftwareUpdater& updater() { return controller->updater(); }

  const std::unique_ptr<updates::StandardUpdaterController> controller;
};

}  // namespace varno
