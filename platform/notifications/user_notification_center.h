// The user-notification centre: the application's categories, its
// authorisation, requests delivered at once, the delegate's presentation and
// response callbacks (run on the main loop), the banners shown on screen
// until the user answers or dismisses them, and a record of everything for
// tests, which also play the user: allow or refuse notifications, click a
// notification or one of its actions.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "mainloop/main_loop.h"
#include "notifications/notification_types.h"

namespace notifications {

class UNUserNotificationCenter;

class UNUserNotificationCenterDelegate {
 public:
  virtual ~UNUserNotificationCenterDelegate() = default;
  // Asked for each notification delivered while the application runs; the
  // completion takes the presentation options. Without an answer nothing is
  // shown.
  virtual void willPresentNotification(UNUserNotificationCenter& center, const UNNotification& notification,
                                       std::function<void(uint32_t options)> completion) = 0;
  // The user clicked the notification or one of its actions.
  virtual void didReceiveNotificationResponse(UNUserNotificationCenter& center, const UNNotificationResponse& response,
                                              std::function<void()> completion) = 0;
};

class UNUserNotificationCenter {
 public:
  enum class AuthorizationStatus { notDetermined, denied, authorized };

  struct Presentation {
    std::string identifier;
    uint32_t options;
    bool operator==(const Presentation&) const = default;
  };

  explicit UNUserNotificationCenter(mainloop::MainLoop& loop);

  // Not owned; cleared by passing nullptr.
  void setDelegate(UNUserNotificationCenterDelegate* delegate);
  UNUserNotificationCenterDelegate* delegate() const { return delegate_; }

  // Replaces every category set before.
  void setNotificationCategories(std::vector<UNNotificationCategory> categories);
  const std::vector<UNNotificationCategory>& notificationCategories() const { return categories_; }

  // The user's answer arrives on the main loop: the answer a test set
  // (allowed unless refused), or the one given before.
  void requestAuthorization(uint32_t options, std::function<void(bool granted, std::optional<foundation::Error>)> completion);

  // Delivered on the main loop when notifications are allowed: it replaces a
  // delivered notification with the same identifier, and the delegate is
  // asked how to present it. Refused otherwise. The completion, when given,
  // gets the refusal or nothing.
  void addNotificationRequest(UNNotificationRequest request,
                              std::function<void(std::optional<foundation::Error>)> completion = nullptr);

  // The tests' side.
  void setAuthorizationAnswer(bool allow);
  AuthorizationStatus authorizationStatus() const { return status_; }
  std::optional<uint32_t> requestedAuthorizationOptions() const { return requestedOptions_; }
  // Notification Centre's list, oldest first.
  const std::vector<UNNotification>& deliveredNotifications() const { return delivered_; }
  const std::vector<UNNotificationRequest>& refusedRequests() const { return refused_; }
  // The delegate's presentation answers, in order.
  const std::vector<Presentation>& presentations() const { return presentations_; }
  // Clicks the delivered notification with this identifier (the action's
  // identifier, or UNNotificationDefaultActionIdentifier for the notification
  // itself): its banner goes, and the delegate hears of it on the main loop.
  // False when no such notification is delivered or no delegate is set.
  bool respond(const std::string& identifier, std::string_view actionIdentifier);

  // The notifications shown as banners now, newest first: each one the
  // delegate chose to present as a banner, until it is answered, dismissed
  // or replaced.
  std::vector<UNNotification> banners() const;
  // Closes a banner; the notification stays in the list. The delegate hears
  // of it only when the notification's category asks for dismiss actions.
  void dismissBanner(const std::string& identifier);
  // Called on the main loop whenever banners() changes (one observer).
  void setBannersChanged(std::function<void()> changed);
  // The category registered under this identifier, if any.
  const UNNotificationCategory* category(std::string_view identifier) const;
  // How many response completions the delegate has called.
  int completedResponses() const { return completedResponses_; }

  static constexpr int kNotAllowedCode = 1;
  static constexpr std::string_view kErrorDomain = "UNErrorDomain";

 private:
  void deliver(UNNotificationRequest request, const std::function<void(std::optional<foundation::Error>)>& completion);
  void showBanner(const std::string& identifier);
  void removeBanner(const std::string& identifier);
  const UNNotification* delivered(std::string_view identifier) const;

  mainloop::MainLoop& loop_;
  UNUserNotificationCenterDelegate* delegate_ = nullptr;
  std::vector<UNNotificationCategory> categories_;
  bool allow_ = true;
  AuthorizationStatus status_ = AuthorizationStatus::notDetermined;
  std::optional<uint32_t> requestedOptions_;
  std::vector<UNNotification> delivered_;
  std::vector<UNNotificationRequest> refused_;
  std::vector<Presentation> presentations_;
  std::vector<std::string> banners_;  // identifiers, oldest first
  std::function<void()> bannersChanged_;
  int completedResponses_ = 0;
};

}  // namespace notifications
