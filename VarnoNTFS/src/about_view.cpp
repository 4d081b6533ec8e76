/*
 * Builds the About window's fixed-size column and the menu button that opens that window. The
 * version line is put together from the bundle dictionary each time the body is built, so a
 * dictionary without the keys still gives a complete window with gaps in that one line.
 */
#include "about_view.h"

#include "interpolate.h"
#include "product_settings.h"
#include "ui/style.h"
#include "view_texts.h"

namespace varno {

using namespace ui;

namespace {

// The type is tested before get, which would throw on a number or null. A dictionary that is not
// an object, a missing key and a non-string value all end as an empty string.
std::string stringValue(const nlohmann::json& dictionary, const char* key) {
  if (!dictionary.is_object()) return {};
  auto value = dictionary.find(key);
  return value != dictionary.end() && value->is_string() ? value->get<std::string>() : std::string();
}

}  // namespace

std::string AboutView::versionText() const {
  // The values go in by position, short version first and build second. An empty value still uses
  // up its placeholder, so a missing build leaves empty brackets and no stray "%@".
  return interpolate(kVersionText,
                     {stringValue(infoDictionary, kShortVersionKey), stringValue(infoDictionary, kBundleVersionKey)});
}

Element AboutView::body() const {
  return vstack({
             app_icon().resizable().width(96).height(96),
             text(std::string(kAppName)).font(TextStyle::title).bold(),
             text(versionText()).font(TextStyle::caption).foreground(Color::secondary),
             text(std::string(kTagline)).font(TextStyle::callout).padding(Edge::top, 12),
             text(std::string(kMakerName)).weight(Weight::semibold).padding(Edge::top, 12),
             grid({
                 grid_row({
                     text(std::string(kHomePage)).foreground(Color::secondary).grid_column_alignment(Alignment::trailing),
                     hyperlink(std::string(kWebPageLabel), std::string(kWebPageURL)),
                 }),
                 grid_row({
                     text(std::string(kContact)).foreground(Color::secondary),
                     hyperlink(std::string(kSupportAddress), "mailto:" + std::string(kSupportAddress)),
                 }),
             })
                 .alignment(Alignment::leading)
                 .spacing(10)
                 .row_spacing_of(5)
                 .font(TextStyle::callout)
                 .padding(Edge::top, 12),
             text(std::string(kNoticeLine)).font(TextStyle::caption2).foreground(Color::tertiary).padding(Edge::top, 16),
         })
      .alignment(Alignment::center)
      .spacing(6)
      .padding(horizontal, 40)
      .padding(Edge::top, 24)
      .padding(Edge::bottom, 28)
      .fixed_size();
}

Element AboutButton::body() const {
  // The handler owns a copy of the environment but only refers to the application, so the
  // application must outlive the drawn button. The AboutButton itself may be a temporary, as it is
  // in MenuView::body.
  return button(std::string(kAboutTitle), [environment = environment, &application = application] {
    environment.open_window(std::string(kAboutWindowID));
    application.activateIgnoringOtherApps(true);
  });
}

}  // namespace varno
