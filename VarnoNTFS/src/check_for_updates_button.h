// The menu's "check for updates" button: enabled only while the updater can
// start a check, which the model mirrors from the framework's observable
// flag (false until the framework first reports).
#pragma once

#include <memory>
#include <string_view>

#include "appkit/application.h"
#include "ui/element.h"
#include "ui/observable.h"
#include "updater.h"

namespace varno {

inline constexpr std::string_view kCheckForUpdatesTitle = "업데이트 확인…";

class CheckForUpdatesModel : public ui::Observable {
 public:
  // Observes the updater's can-check flag, its current value first, for as
  // long as the model lives.
  explicit CheckForUpdatesModel(updates::SoftwareUpdater& updater);

  ui::Property<bool> canCheck{*this, "canCheck", false};

 private:
  std::unique_ptr<updates::SoftwareUpdater::Observation> observation_;
};

class CheckForUpdatesButton {
 public:
  // The model is made once, with the button, and kept while it exists.
  CheckForUpdatesButton(Updater& updater, appkit::NSApplication& application);
  // Its drawn button refers to it: it stays where it was made.
  CheckForUpdatesButton(const CheckForUpdatesButton&) = delete;
  CheckForUpdatesButton& operator=(const CheckForUpdatesButton&) = delete;

  ui::Element body() const;
  // Brings the application to the front, so the framework's windows are not
  // hidden behind other applications', then starts a check.
  void checkNow() const;

  const std::unique_ptr<CheckForUpdatesModel> model;

 private:
  Updater& updater_;
  appkit::NSApplication& application_;
};

}  // namespace varno
