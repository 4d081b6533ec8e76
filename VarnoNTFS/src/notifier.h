// Mount notifications: one system notification for each NTFS volume mounted
// while the application runs, saying which driver mounted it and whether it
// can be written. A module volume that is read-only only because writing was
// not allowed gets a notification whose click (or action) grants writes
// once. The notifier is the notification centre's delegate; main loop only.
#pragma once

#include <memory>
#include <string_view>

#include "notifications/user_notification_center.h"
#include "volume_monitor.h"

namespace varno {

inline constexpr std::string_view kReadOnlyCategory = "ntfs-read-only";
inline constexpr std::string_view kInfoCategory = "ntfs-info";
inline constexpr std::string_view kEnableWritesAction = "enable-writes";
inline constexpr std::string_view kEnableWritesTitle = "쓰기 켜기";
inline constexpr std::string_view kVolumeInfoKey = "volume";         // user information: the volume's id
inline constexpr std::string_view kRequestIdentifierPrefix = "volume-";  // + the volume's id

inline constexpr std::string_view kMountTitle = "NTFS 디스크 '%@'";
inline constexpr std::string_view kSystemDriverBody =
    "macOS의 내장 드라이버가 읽기 전용으로 연결했습니다. VarnoNTFS 확장 프로그램이 꺼져 있습니다.";
inline constexpr std::string_view kNotAllowedBody = "읽기 전용으로 연결했습니다. 이 알림을 누르면 쓰기를 켭니다.";
inline constexpr std::string_view kReadOnlyBody = "읽기 전용으로 연결했습니다. %@";
inline constexpr std::string_view kWritableBody = "읽기/쓰기로 연결했습니다.";

// Shown as a banner and kept in the list while the application is active.
inline constexpr uint32_t kPresentationOptions =
    notifications::UNNotificationPresentationOptionBanner | notifications::UNNotificationPresentationOptionList;

class Notifier : public notifications::UNUserNotificationCenterDelegate,
                 public std::enable_shared_from_this<Notifier> {
 public:
  // Becomes the centre's delegate, registers the two categories, asks to be
  // allowed alerts and sounds (the answer is not awaited) and takes the
  // monitor's onMount, holding itself weakly there.
  static std::shared_ptr<Notifier> make(std::shared_ptr<VolumeMonitor> monitor,
                                        notifications::UNUserNotificationCenter& center);
  ~Notifier() override;

  // Posts the notification for one volume; replaces the volume's earlier one.
  void postMountNotification(const MountedVolume& volume);

  // Each answers from a task of its own on the main loop.
  void willPresentNotification(notifications::UNUserNotificationCenter& center,
                               const notifications::UNNotification& notification,
                               std::function<void(uint32_t options)> completion) override;
  void didReceiveNotificationResponse(notifications::UNUserNotificationCenter& center,
                                      const notifications::UNNotificationResponse& response,
                                      std::function<void()> completion) override;

  const std::shared_ptr<VolumeMonitor> monitor;

  struct Key {
   private:
    Key() = default;
    friend class Notifier;
  };
  Notifier(Key, std::shared_ptr<VolumeMonitor> monitor, notifications::UNUserNotificationCenter& center);

 private:
  notifications::UNUserNotificationCenter& center_;
};

}  // namespace varno
