// The records of the user-notification centre: actions, categories, content,
// requests, delivered notifications and the user's responses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/date.h"

namespace notifications {

// Bits of what the application asks to be allowed.
enum UNAuthorizationOptions : uint32_t {
  UNAuthorizationOptionBadge = 1,
  UNAuthorizationOptionSound = 2,
  UNAuthorizationOptionAlert = 4,
};

// Bits of how a notification is shown while the application is active.
enum UNNotificationPresentationOptions : uint32_t {
  UNNotificationPresentationOptionNone = 0,
  UNNotificationPresentationOptionBadge = 1,
  UNNotificationPresentationOptionSound = 2,
  UNNotificationPresentationOptionList = 8,
  UNNotificationPresentationOptionBanner = 16,
};

// A click on the notification itself, and its dismissal.
inline constexpr std::string_view UNNotificationDefaultActionIdentifier = "default";
inline constexpr std::string_view UNNotificationDismissActionIdentifier = "dismiss";

struct UNNotificationAction {
  std::string identifier;
  std::string title;
  uint32_t options = 0;

  bool operator==(const UNNotificationAction&) const = default;
};

// Bits of a category's options: dismissing its banner tells the delegate
// (with UNNotificationDismissActionIdentifier).
enum UNNotificationCategoryOptions : uint32_t {
  UNNotificationCategoryOptionCustomDismissAction = 1,
};

struct UNNotificationCategory {
  std::string identifier;
  std::vector<UNNotificationAction> actions;
  std::vector<std::string> intentIdentifiers;
  uint32_t options = 0;

  bool operator==(const UNNotificationCategory&) const = default;
};

struct UNNotificationContent {
  std::string title;
  std::string subtitle;
  std::string body;
  std::string categoryIdentifier;
  nlohmann::json userInfo = nlohmann::json::object();
  std::optional<std::string> sound;
  std::optional<int> badge;

  bool operator==(const UNNotificationContent&) const = default;
};

// Without a trigger: delivered at once.
struct UNNotificationRequest {
  std::string identifier;
  UNNotificationContent content;

  bool operator==(const UNNotificationRequest&) const = default;
};

struct UNNotification {
  UNNotificationRequest request;
  foundation::Date date;

  bool operator==(const UNNotification&) const = default;
};

struct UNNotificationResponse {
  UNNotification notification;
  std::string actionIdentifier;
};

}  // namespace notifications
