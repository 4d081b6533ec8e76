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
    if (status_ == AuthorizationStatus::notDetermined) {
      status_ = allow_ ? AuthorizationStatus::authorized : AuthorizationStatus::denied;
    }
    if (completion) completion(status_ == AuthorizationStatus::authorized, std::nullopt);
  });
}

void UNUserNotificationCenter::addNotificationRequest(
    UNNotificationRequest request, std::function<void(std::optional<foundation::Error>)> completion) {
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
  std::erase_if(delivered_, [&](const UNNotification& n) { return n.request.identifier == request.identifier; });
  delivered_.push_back({std::move(request), foundation::Date::now()});
  if (completion) completion(std::nullopt);
  if (!delegate_) return;
  const UNNotification& notification = delivered_.back();
  std::string identifier = notification.request.identifier;
  delegate_->willPresentNotification(*this, notification, [this, identifier](uint32_t options) {
    loop_.post([this, identifier, options] { presentations_.push_back({identifier, options}); });
  });
}

bool UNUserNotificationCenter::respond(const std::string& identifier, std::string_view actionIdentifier) {
  auto found = std::find_if(delivered_.begin(), delivered_.end(),
                            [&](const UNNotification& n) { return n.request.identifier == identifier; });
  if (found == delivered_.end() || !delegate_) return false;
  UNNotificationResponse response{*found, std::string(actionIdentifier)};
  loop_.post([this, response = std::move(response)] {
    if (!delegate_) return;
    delegate_->didReceiveNotificationResponse(*this, response, [this] {
      loop_.post([this] { ++completedResponses_; });
    });
  });
  return true;
}

}  // namespace notifications
