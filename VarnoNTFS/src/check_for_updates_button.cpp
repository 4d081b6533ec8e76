/*
 * Mirrors the updater's can-check flag into an observable property that the button's enabled state
 * follows, and starts a check on a press.
 */
#include "check_for_updates_button.h"

namespace varno {

CheckForUpdatesModel::CheckForUpdatesModel(updates::SoftwareUpdater& updater) {
  // The initial option asks for the current value at once, which is possible here because canCheck
  // is already built. The callback uses this, and observation_, declared after canCheck, is
  // destroyed before it.
  observation_ = updater.observeCanCheckForUpdates(
      updates::NSKeyValueObservingOptionInitial | updates::NSKeyValueObservingOptionNew,
      [this](bool value) { canCheck.set(value); });
}

CheckForUpdatesButton::CheckForUpdatesButton(Updater& updater, appkit::NSApplication& application)
    : model(std::make_unique<CheckForUpdatesModel>(updater.updater())), updater_(updater), application_(application) {}

ui::Element CheckForUpdatesButton::body() const {
  return ui::button(std::string(kCheckForUpdatesTitle), [this] { checkNow(); }).disabled(!model->canCheck.get());
}

void CheckForUpdatesButton::checkNow() const {
  application_.activateIgnoringOtherApps(true);
  updater_.updater().checkForUpdates();
}

}  // namespace varno
