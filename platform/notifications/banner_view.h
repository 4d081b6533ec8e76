// The notification banners on screen: each notification the delegate chose
// to show as a banner, newest on top, with the application's name, the
// title and body (a click on them is the notification's default action), a
// button per action of its category, and a close button that dismisses it.
// Control ids: "banners/<request identifier>/open", ".../<action
// identifier>" and ".../dismiss".
#pragma once

#include <cstdint>
#include <string>

#include "notifications/user_notification_center.h"
#include "ui/element.h"
#include "ui/observable.h"

namespace notifications {

inline constexpr std::string_view kBannerCloseHelp = "닫기";

class BannerView : public ui::Observable {
 public:
  // Takes the centre's banner observer; both outlive nothing of each other:
  // the view must end before the centre.
  BannerView(UNUserNotificationCenter& center, std::string applicationName);
  ~BannerView() override;

  // Empty while no banner shows.
  ui::Element body();

 private:
  ui::Element banner(const UNNotification& notification) const;

  UNUserNotificationCenter& center_;
  std::string applicationName_;
  ui::Property<uint64_t> shown_{*this, "banners"};  // changes with every change of the banners
};

}  // namespace notifications
