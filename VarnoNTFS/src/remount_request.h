// One remount of a disk in flight through DiskArbitration: unmount, then a
// plain mount. DiskArbitration's context owns the request from the unmount
// call until finish(), which releases it exactly once; the monitor is held
// weakly, so an answer that comes after the monitor is gone is dropped.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "diskarb/disk_arbitration.h"

namespace varno {

class VolumeMonitor;

// lastError's texts for a remount that could not start or did not finish.
inline constexpr std::string_view kDiskNotFound = "디스크를 찾을 수 없습니다.";
inline constexpr std::string_view kRemountBusy =
    "'%@'에 열려 있는 파일이 있어 다시 연결하지 못했습니다. 디스크를 뽑았다 다시 꽂으면 적용됩니다.";
inline constexpr std::string_view kRemountFailed =
    "'%@'을(를) 다시 연결하지 못했습니다. 디스크를 뽑았다 다시 꽂으면 적용됩니다.";

class RemountRequest {
 public:
  // A new request, as the context to hand to DADiskUnmount.
  static void* start(std::weak_ptr<VolumeMonitor> monitor, std::string name, std::string mountPoint);
  static RemountRequest& of(void* context) { return *static_cast<RemountRequest*>(context); }

  // Reports the outcome to the monitor (none: both steps succeeded), then
  // releases the request. Call once; the request is gone afterwards.
  void finish(std::optional<diskarb::DAReturn> status);

  // Requests whose answer has not come yet.
  static size_t outstanding() { return outstanding_; }

  const std::weak_ptr<VolumeMonitor> monitor;
  const std::string name;  // the volume's name when the remount was asked for
  const std::string mountPoint;  // one remount per mount point at a time

 private:
  RemountRequest(std::weak_ptr<VolumeMonitor> monitor, std::string name, std::string mountPoint);
  ~RemountRequest();

  static inline size_t outstanding_ = 0;  // main loop only
};

// DiskArbitration's callbacks of a remount; the context is the request.
// Without a context they do nothing.
void unmountCallback(diskarb::DADiskRef disk, diskarb::DADissenterRef dissenter, void* context);
void mountCallback(diskarb::DADiskRef disk, diskarb::DADissenterRef dissenter, void* context);

// For the log: "ok" without a status, else the status as a signed 32-bit
// number in lower-case base 16 (kDAReturnBusy gives "-725fffe").
std::string remountStatusText(std::optional<diskarb::DAReturn> status);

}  // namespace varno
