// The module's registration state and the warning it raises.
#include <algorithm>

#include "app_logger.h"
#include "module_registration.h"
#include "volume_monitor.h"

namespace varno {

// Posts to the loop twice: once to start the query outside the caller's own call, once to bring
// the answer back. Only weak references are captured, so a monitor destroyed in between is not
// kept alive and its answer is dropped. The loop is captured by reference and must outlive the
// query.
void VolumeMonitor::checkExtension() {
  std::weak_ptr<VolumeMonitor> weak = weak_from_this();
  mainloop::MainLoop& loop = platform_.mainLoop;
  loop.post([weak, &loop] {
    auto monitor = weak.lock();
    if (!monitor) return;
    monitor->platform_.fsClient.fetchInstalledExtensions(
        [weak, &loop](foundation::Result<std::vector<fsregistry::FSModuleIdentity>> modules) {
          // The answer may come on any thread; it is handled on the main loop.
          loop.post([weak, modules = std::move(modules)] {
            // Locked again because the monitor may have gone while the query ran.
            auto monitor = weak.lock();
            if (!monitor) return;
            if (!modules) {
              appLogger().error(kCannotAskForModules, modules.error().localizedDescription());
              // A failed query replaces even an earlier enabled state.
              monitor->storeExtensionState(ExtensionState::unknown());
            } else {
              monitor->storeExtensionState(extensionStateFromModules(*modules, monitor->platform_.bundleURL));
            }
          });
        });
  });
}

void VolumeMonitor::storeExtensionState(ExtensionState state) {
  // An equal state is neither logged nor set, so repeated checks with the same answer stay silent.
  if (state == extensionState.peek()) return;
  appLogger().info(kExtensionStateChanged, state.text());
  extensionState.set(std::move(state));
}

bool VolumeMonitor::needsAttention() const {
  switch (extensionState.get().kind()) {
    // Without an answer the volume list serves as evidence: one listed volume that is not ours
    // raises the warning, an empty list does not.
    case ExtensionState::Kind::unknown: {
      const auto& listed = volumes.get();
      return std::any_of(listed.begin(), listed.end(), [](const MountedVolume& v) { return !v.ours; });
    }
    case ExtensionState::Kind::enabled:
      return false;
    case ExtensionState::Kind::disabled:
    case ExtensionState::Kind::missing:
    case ExtensionState::Kind::elsewhere:
      return true;
  }
  return true;
}

}  // namespace varno
