/*
 * Creates the framework's standard updater controller, which starts with the application's
 * configuration.
 */
#include "updater.h"

namespace varno {

Updater::Updater(mainloop::MainLoop& loop, updates::SoftwareUpdater::Configuration configuration)
    : controller(std::make_unique<updates::StandardUpdaterController>(loop, std::move(configuration), true)) {}

}  // namespace varno
