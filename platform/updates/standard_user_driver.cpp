/*
 * Turns the updater's finished checks into a window. The updater's callback stores the check in
 * the observable `shown` property and then asks the presenter to show the window, whose content is
 * built on demand from `shown` and the updater's configuration. The dismiss button goes back
 * through the same presenter with false. Dismissing does not clear `shown`, so the last check
 * stays until the next one replaces it.
 */
#include "updates/standard_user_driver.h"

#include "ui/element.h"
#include "ui/style.h"

namespace updates {

namespace {

// `format` with each "%@" replaced by the next value.
std::string fill(std::string_view format, std::initializer_list<std::string_view> values) {
  // Inserted values are not scanned again, so a "%@" inside a version or name stays as text. Once
  // the values run out, further "%@" are copied as they are. "%@ %@" with "App" and "1.1.0" gives
  // "App 1.1.0".
  std::string out;
  auto value = values.begin();
  for (size_t at = 0; at < format.size();) {
    if (format.compare(at, 2, "%@") == 0 && value != values.end()) {
      out += *value++;
      at += 2;
    } else {
      out += format[at++];
    }
  }
  return out;
}

}  // namespace

StandardUserDriver::StandardUserDriver(SoftwareUpdater& updater) : updater_(updater) {
  updater_.setCheckFinished([this](const UpdateCheck& check) {
    // Stored before presenting, so a presenter that draws at once finds the new check.
    shown.set(check);
    if (present_) present_(true);
  });
}

// The callback captured `this`, so it must be taken back while the updater still exists.
StandardUserDriver::~StandardUserDriver() { updater_.setCheckFinished(nullptr); }

ui::Window StandardUserDriver::window() {
  return ui::Window{std::string(kUpdateWindowTitle), std::string(kUpdateWindowID),
                    [this](const ui::Environment&) { return body(); }, true};
}

ui::Element StandardUserDriver::body() {
  using namespace ui;
  const auto& check = shown.get();
  if (!check) return empty();
  const auto& configuration = updater_.configuration();
  const std::string& name = configuration.applicationName;
  std::vector<Element> items{app_icon().width(48).height(48)};
  switch (check->outcome) {
    case UpdateCheck::Outcome::updateAvailable:
      items.push_back(text(fill(kUpdateAvailableTitle, {name})).bold());
      items.push_back(text(fill(kUpdateAvailableText, {name, check->latestVersion, configuration.currentVersion}))
                          .font(TextStyle::callout)
                          .wraps());
      // Without notes the heading is left out too.
      if (!check->notes.empty()) {
        items.push_back(text(std::string(kReleaseNotesTitle)).font(TextStyle::callout).bold());
        items.push_back(text(check->notes).font(TextStyle::callout).wraps().id("notes"));
      }
      break;
    case UpdateCheck::Outcome::upToDate:
      items.push_back(text(std::string(kUpToDateTitle)).bold());
      items.push_back(text(fill(kUpToDateText, {name, configuration.currentVersion})).font(TextStyle::callout).wraps());
      break;
    case UpdateCheck::Outcome::failed:
      items.push_back(text(std::string(kCheckFailedTitle)).bold());
      items.push_back(text(std::string(kCheckFailedText)).font(TextStyle::callout).wraps());
      items.push_back(text(check->error).font(TextStyle::caption).foreground(Color::secondary).wraps());
      break;
  }
  // The spacer takes the free width and pushes the button to the trailing edge.
  items.push_back(hstack({spacer(), button(std::string(kDismissTitle), [this] {
                                      if (present_) present_(false);
                                    })})
                      .max_width(infinity));
  return vstack(std::move(items)).alignment(Alignment::leading).spacing(8).padding(20).width(340);
}

}  // namespace updates
