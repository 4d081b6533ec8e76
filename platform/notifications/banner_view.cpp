/*
 * Draws the centre's current banners as a vertical stack and turns clicks into calls on the
 * centre. The centre's change callback bumps a counter property; body() reads that property and
 * builds each banner afresh from the centre's list. No list is kept here, so a click changes the
 * centre, whose callback bumps the counter again.
 */
#include "notifications/banner_view.h"

#include "ui/style.h"

namespace notifications {

BannerView::BannerView(UNUserNotificationCenter& center, std::string applicationName)
    : center_(center), applicationName_(std::move(applicationName)) {
  // The number itself means nothing; it only has to differ after each change so that the property
  // is modified.
  center_.setBannersChanged([this] { shown_.modify([](uint64_t& n) { ++n; }); });
}

// The callback captured this, so it must be cleared before the view's members go.
BannerView::~BannerView() { center_.setBannersChanged(nullptr); }

ui::Element BannerView::body() {
  (void)shown_.get();
  std::vector<ui::Element> banners;
  for (const auto& notification : center_.banners()) banners.push_back(banner(notification));
  if (banners.empty()) return ui::empty();
  return ui::vstack(std::move(banners)).alignment(ui::Alignment::leading).spacing(8);
}

ui::Element BannerView::banner(const UNNotification& notification) const {
  using namespace ui;
  // The click handlers outlive this call, while the notification belongs to the temporary list
  // that body() loops over. They therefore capture their own copy of the identifier, and a
  // reference to the centre, which outlives the view.
  const std::string identifier = notification.request.identifier;
  const UNNotificationContent& content = notification.request.content;
  UNUserNotificationCenter& center = center_;

  std::vector<Element> actions;
  // An unknown category gives no action buttons. The pointer is used only while building; each
  // handler copies its action's identifier.
  if (const UNNotificationCategory* category = center_.category(content.categoryIdentifier)) {
    for (const auto& action : category->actions) {
      actions.push_back(button(action.title, [&center, identifier, id = action.identifier] {
                          center.respond(identifier, id);
                        }).id(action.identifier));
    }
  }
  return vstack({
             hstack({
                 app_icon().width(16).height(16),
                 text(applicationName_).font(TextStyle::caption).foreground(Color::secondary),
                 spacer(),
                 button(image("xmark"), [&center, identifier] { center.dismissBanner(identifier); })
                     .button_style(ButtonStyle::borderless)
                     .help(std::string(kBannerCloseHelp))
                     .id("dismiss"),
             })
                 .alignment(Alignment::center)
                 .spacing(6),
             button(vstack({
                        text(content.title).bold(),
                        text(content.body).wraps(),
                    })
                        .alignment(Alignment::leading)
                        .spacing(2),
                    [&center, identifier] { center.respond(identifier, UNNotificationDefaultActionIdentifier); })
                 .button_style(ButtonStyle::plain)
                 .max_width(infinity, Alignment::leading)
                 .id("open"),
             actions.empty() ? empty() : hstack(std::move(actions)).alignment(Alignment::center).spacing(8),
         })
      .alignment(Alignment::leading)
      .spacing(6)
      .padding(12)
      .max_width(infinity, Alignment::leading)
      .background({14, true, Color::white.opacity(0.95)})
      .id(identifier);
}

}  // namespace notifications
