/*
 * Takes notification requests through authorisation, delivery, presentation and response, using
 * the main loop for each stage. A request is either refused or stored in delivered_, after which
 * the delegate's answer decides whether its identifier joins banners_. Banners are looked up in
 * delivered_ by identifier, so removing one leaves the notification listed. Clicks and dismissals
 * take the banner down at once and post the delegate's call.
 */
#include "notifications/user_notification_center.h"

#include <algorithm>

namespace notifications {

UNUserNotificationCenter::UNUserNotificationCenter(mainloop::MainLoop& loop) : loop_(loop) {}

void UNUserNotificationCenter::setDelegate(UNUserNotificationCenterDelegate* delegate) { delegate_ = delegate; }

void UNUserNotificationCenter::setNotificationCategories(std::vector<UNNotificationCategory> categories) {
  categories_ = std::move(categories);
}

void UNUserNotificationCenter::setAuthorizationAnswer(bool allow) { allow_ = allow; }

void UNUserNotificationCenter::requestAuthorization(
    uint32_t options, std::function<void(bool, std::optional<foundation::Error>)> completion) {
  requestedOptions_ = options;
  loop_.post([this, completion = std::move(completion)] {
    // The first answer sticks: once the status is authorized or denied, later calls report it
    // again, whatever allow_ has become.
    if (status_ == AuthorizationStatus::notDetermined) {
      status_ = allow_ ? AuthorizationStatus::authorized : AuthorizationStatus::denied;
    }
    if (completion) completion(status_ == AuthorizationStatus::authorized, std::nullopt);
  });
}

void UNUserNotificationCenter::addNotificationRequest(
    UNNotificationRequest request, std::function<void(std::optional<foundation::Error>)> completion) {
  // The lambda is mutable so that the captured request can be moved out when the task runs.
  loop_.post([this, request = std::move(request), completion = std::move(completion)]() mutable {
    deliver(std::move(request), completion);
  });
}

void UNUserNotificationCenter::deliver(UNNotificationRequest request,
                                       const std::function<void(std::optional<foundation::Error>)>& completion) {
  if (status_ != AuthorizationStatus::authorized) {
    refused_.push_back(std::move(request));
    if (completion) {
      completion(foundation::Error{std::string(kErrorDomain), kNotAllowedCode, "Notifications are not allowed."});
    }
    return;
  }
  // Erasing before appending keeps one entry per identifier and puts a replacement last. Both
  // removals read request.identifier, so they must precede the move into delivered_.
  std::erase_if(delivered_, [&](const UNNotification& n) { return n.request.identifier == request.identifier; });
  removeBanner(request.identifier);  // a replaced notification's banner goes with it
  delivered_.push_back({std::move(request), foundation::Date::now()});
  if (completion) completion(std::nullopt);
  if (!delegate_) return;
  const UNNotification& notification = delivered_.back();
  // The delegate may answer later, when delivered_ has changed and the reference is no longer
  // valid, so the callback keeps a copy of the identifier.
  std::string identifier = notification.request.identifier;
  delegate_->willPresentNotification(*this, notification, [this, identifier](uint32_t options) {
    loop_.post([this, identifier, options] {
      presentations_.push_back({identifier, options});
      // Options are a bit mask: 24 (list and banner) contains 16 and shows a banner, while 8 (list
      // only) does not.
      if (options & UNNotificationPresentationOptionBanner) showBanner(identifier);
    });
  });
}

const UNNotification* UNUserNotificationCenter::delivered(std::string_view identifier) const {
  for (const auto& n : delivered_) {
    if (n.request.identifier == identifier) return &n;
  }
  return nullptr;
}

void UNUserNotificationCenter::showBanner(const std::string& identifier) {
  if (!delivered(identifier)) return;  // replaced or answered before it was shown
  // Removing an earlier occurrence first keeps each identifier once and makes it the newest.
  std::erase(banners_, identifier);
  banners_.push_back(identifier);
  if (bannersChanged_) bannersChanged_();
}

void UNUserNotificationCenter::removeBanner(const std::string& identifier) {
  // With no such banner, nothing changed and the observer is not called.
  if (std::erase(banners_, identifier) == 0) return;
  if (bannersChanged_) bannersChanged_();
}

// Walks banners_ backwards, so stored [A, B] is returned as B, A. The results are copies and stay
// valid when delivered_ changes.
std::vector<UNNotification> UNUserNotificationCenter::banners() const {
  std::vector<UNNotification> shown;
  for (auto it = banners_.rbegin(); it != banners_.rend(); ++it) {
    if (const UNNotification* n = delivered(*it)) shown.push_back(*n);
  }
  return shown;
}

void UNUserNotificationCenter::setBannersChanged(std::function<void()> changed) { bannersChanged_ = std::move(changed); }

// The pointer refers into categories_ and is good only until setNotificationCategories() replaces
// them.
const UNNotificationCategory* UNUserNotificationCenter::category(std::string_view identifier) const {
  for (const auto& c : categories_) {
    if (c.identifier == identifier) return &c;
  }
  return nullptr;
}

void UNUserNotificationCenter::dismissBanner(const std::string& identifier) {
  const UNNotification* n = delivered(identifier);
  if (!n) return;
  const UNNotificationCategory* c = category(n->request.content.categoryIdentifier);
  const bool tell = c && (c->options & UNNotificationCategoryOptionCustomDismissAction) && delegate_;
  // The response copies the notification, since the posted task may run after the delivered entry
  // has been replaced.
  UNNotificationResponse response{*n, std::string(UNNotificationDismissActionIdentifier)};
  removeBanner(identifier);
  if (!tell) return;
  loop_.post([this, response = std::move(response)] {
    // The delegate was set when the task was posted but may have been cleared since.
    if (!delegate_) return;
    delegate_->didReceiveNotificationResponse(*this, response, [this] { loop_.post([this] { ++completedResponses_; }); });
  });
}

// True means the response was queued. When it returns false the banner is left as it was.
bool UNUserNotificationCenter::respond(const std::string& identifier, std::string_view actionIdentifier) {
  auto found = std::find_if(delivered_.begin(), delivered_.end(),
                            [&](const UNNotification& n) { return n.request.identifier == identifier; });
  if (found == delivered_.end() || !delegate_) return false;
  UNNotificationResponse response{*found, std::string(actionIdentifier)};
  removeBanner(identifier);
  loop_.post([this, response = std::move(response)] {
    if (!delegate_) return;
    delegate_->didReceiveNotificationResponse(*this, response, [this] {
      // Completions are counted in a further loop task, so the count does not move inside the
      // delegate's own call.
      loop_.post([this] { ++completedResponses_; });
    });
  });
  return true;
}

}  // namespace notifications
