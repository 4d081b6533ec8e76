/*
 * Turns a mount reported by the monitor into a notification, and a click on a read-only one back
 * into a write grant. The notification itself carries what the way back needs: the volume's id in
 * its user information, and a category that says whether a click may grant writes. No record of
 * posted notifications is kept here. Answers to the centre are posted to the monitor's main loop
 * instead of being given inside its calls.
 */
#include "notifier.h"

#include "interpolate.h"
#include "reason_texts.h"

namespace varno {

using namespace notifications;

std::shared_ptr<Notifier> Notifier::make(std::shared_ptr<VolumeMonitor> monitor, UNUserNotificationCenter& center) {
  auto notifier = std::make_shared<Notifier>(Key(), std::move(monitor), center);
  // The notifier owns the monitor and the monitor keeps this callback, so a shared pointer in it
  // would be a cycle that frees neither.
  std::weak_ptr<Notifier> weak = notifier;
  notifier->monitor->onMount.set([weak](const MountedVolume& volume) {
    if (auto alive = weak.lock()) alive->postMountNotification(volume);
  });
  return notifier;
}

Notifier::Notifier(Key, std::shared_ptr<VolumeMonitor> monitor, UNUserNotificationCenter& center)
    : monitor(std::move(monitor)), center_(center) {
  center_.setDelegate(this);
  UNNotificationAction enableWrites{std::string(kEnableWritesAction), std::string(kEnableWritesTitle), 0};
  center_.setNotificationCategories({
      UNNotificationCategory{std::string(kReadOnlyCategory), {enableWrites}, {}, 0},
      UNNotificationCategory{std::string(kInfoCategory), {}, {}, 0},
  });
  center_.requestAuthorization(UNAuthorizationOptionAlert | UNAuthorizationOptionSound,
                               [](bool, std::optional<foundation::Error>) {});
}

Notifier::~Notifier() {
  // Another delegate may have taken over since, and that one must stay.
  if (center_.delegate() == this) center_.setDelegate(nullptr);
}

void Notifier::postMountNotification(const MountedVolume& volume) {
  UNNotificationContent content;
  content.title = interpolate(kMountTitle, volume.name);
  content.userInfo = {{std::string(kVolumeInfoKey), volume.id}};
  content.categoryIdentifier = kInfoCategory;
  auto reason = volume.status ? volume.status->reason : std::nullopt;
  if (!volume.ours) {
    content.body = kSystemDriverBody;
  } else if (volume.readOnly && (!volume.status || reason == shared::ReadOnlyReason::notAllowed)) {
    content.body = kNotAllowedBody;
    // Only this category lets a click grant writes; the other branches keep the info category set
    // above.
    content.categoryIdentifier = kReadOnlyCategory;
  } else if (volume.readOnly) {
    content.body = interpolate(kReadOnlyBody, reasonText(reason));
  } else {
    content.body = kWritableBody;
  }
  center_.addNotificationRequest({std::string(kRequestIdentifierPrefix) + volume.id, std::move(content)});
}

void Notifier::willPresentNotification(UNUserNotificationCenter&, const UNNotification&,
                                       std::function<void(uint32_t)> completion) {
  monitor->platform().mainLoop.post([completion = std::move(completion)] { completion(kPresentationOptions); });
}

void Notifier::didReceiveNotificationResponse(UNUserNotificationCenter&, const UNNotificationResponse& response,
                                              std::function<void()> completion) {
  // The task holds the monitor and copies of the response and completion, not this object, so it
  // can still run after the notifier has ended.
  monitor->platform().mainLoop.post([monitor = monitor, response, completion = std::move(completion)] {
    const UNNotificationContent& content = response.notification.request.content;
    bool clicked = response.actionIdentifier == kEnableWritesAction ||
                   response.actionIdentifier == UNNotificationDefaultActionIdentifier;
    // A missing id or one that is not a string grants nothing, yet completion is still called.
    auto volume = content.userInfo.find(kVolumeInfoKey);
    if (content.categoryIdentifier == kReadOnlyCategory && clicked && volume != content.userInfo.end() &&
        volume->is_string()) {
      monitor->grantWritesOnce(volume->get<std::string>());
    }
    completion();
  });
}

}  // namespace varno
