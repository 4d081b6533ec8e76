// The volume handle behind the C interface and the device it reads through.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/block_device.h"
#include "ntfs_ffi.h"
#include "rw_lock.h"
#include "volume/core/volume.h"

namespace ntfs_ffi {

// The engine's device over the caller's callbacks. A missing write function
// fails every write with 30 (read-only); a missing flush succeeds at once.
class DeviceCallbacks final : public ntfs_core::BlockDevice {
 public:
  DeviceCallbacks(NtfsReadFn read, void* context, NtfsWriteFn write, NtfsFlushFn flush)
      : read_(read), context_(context), write_(write), flush_(flush) {}

  int32_t read(uint64_t offset, uint8_t* buffer, size_t length) override;
  int32_t write(uint64_t offset, const uint8_t* bytes, size_t length) override;
  int32_t flush() override;
  bool can_write() const override { return write_ != nullptr; }

 private:
  NtfsReadFn read_;
  void* context_;
  NtfsWriteFn write_;
  NtfsFlushFn flush_;
};

// Monotonic and, on the platforms served, not advancing during sleep.
using PendingClock = std::chrono::steady_clock;

// One open volume. Lock order: `volume_lock`, then `pending_since_lock`.
struct VolumeHandle {
  explicit VolumeHandle(const DeviceCallbacks& callbacks) : device(callbacks) {}

  // The Volume reads through this device: declared first, destroyed last.
  DeviceCallbacks device;

  // Since when changes have stayed uncommitted; taken only by changing calls
  // inside their exclusive hold.
  std::mutex pending_since_lock;
  std::optional<PendingClock::time_point> pending_since;
  // Reads the clock that times pending changes; tests drive their own.
  std::function<PendingClock::time_point()> clock = [] { return PendingClock::now(); };

  // Shared by reading calls, held alone by a changing call.
  RwLock volume_lock;
  std::unique_ptr<ntfs_core::volume::Volume> volume;
};

}  // namespace ntfs_ffi
