// The owner of one engine handle: one per mounted volume, plus a short-lived
// one per probe. It opens the volume read-only with a DeviceReader serving
// the device callbacks, gives typed methods for the C functions used most,
// counts operations, remembers when the volume last changed and, once the
// journal is enabled, commits staged changes every second and marks the
// volume clean after three quiet seconds on its own serial queue.
//
// It adds no lock: the handle lets reading calls run together and gives each
// changing call the volume alone. Engines are shared (a volume and a running
// background repair may both hold one); the handle closes with the last one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "directory_entry.h"
#include "dispatch/queue.h"
#include "dispatch/timer_source.h"
#include "foundation/error.h"
#include "fskit/item_attributes.h"
#include "fskit/resource.h"
#include "device_reader.h"
#include "idle.h"
#include "ntfs_ffi.h"
#include "tally.h"

namespace fsmodule {

inline constexpr std::string_view kCommitQueueSuffix = ".commit";
inline constexpr std::string_view kCommitFailedLog = "commit failed: %{public}s";
inline constexpr std::string_view kMarkCleanFailedLog = "mark clean failed: %{public}s";
inline constexpr std::string_view kTallyLog = "tally %{public}s";

// Once a second, 200 ms leeway; clean after three quiet seconds.
inline constexpr dispatch::Duration kCommitInterval = std::chrono::seconds(1);
inline constexpr dispatch::Duration kCommitLeeway = std::chrono::milliseconds(200);
inline constexpr double kQuietSecondsBeforeClean = 3.0;
inline constexpr size_t kLinkTargetCapacity = 4096;

class Engine {
 public:
  // Opens the volume read-only; the engine's error (logged unless a plain
  // not-found) when it cannot.
  static foundation::Result<std::shared_ptr<Engine>> open(
      std::shared_ptr<fskit::BlockDeviceResource> device);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // For the C functions that have no method here.
  VolumeHandle* handle() const { return handle_; }
  DeviceReader& reader() const { return *reader_; }
  Tally& tally() const { return reader_->tally(); }
  // Whether the journal runs (and with it the commit timer).
  bool hasCommitTimer() const { return commitTimer_ != nullptr; }
  const dispatch::Queue& commitQueue() const { return commitQueue_; }
  const std::shared_ptr<dispatch::TimerSource>& commitTimer() const { return commitTimer_; }

  // The root directory's record number, asked once per process.
  static uint64_t rootRecord();

  // Moves on each time a changing call of this engine returns (and after
  // anything else that changes the volume, such as a repair): what a reading
  // call found while the count stayed the same is still what the volume
  // holds. Read it before the reading call.
  uint64_t changeCount() const { return changes_.load(std::memory_order_acquire); }
  void noteChanged() { changes_.fetch_add(1, std::memory_order_acq_rel); }

  foundation::Result<NtfsStat> lookup(uint64_t parent, std::string_view name);
  foundation::Result<std::vector<DirectoryEntry>> readDirectory(uint64_t record);
  // Bytes placed in `into`; an empty buffer reads nothing and succeeds.
  foundation::Result<size_t> read(uint64_t record, uint64_t offset, std::span<uint8_t> into);
  foundation::Result<std::string> readLink(uint64_t record);
  foundation::Result<std::vector<StreamEntry>> streams(uint64_t record);
  // At most `size` bytes of the named stream from its start.
  foundation::Result<std::vector<uint8_t>> readStream(uint64_t record, std::string_view name,
                                                      size_t size);

  // True when the journal is attached and the commit timer started; false
  // (nothing logged) when the engine refused.
  bool enableJournal();

  foundation::Result<NtfsStat> create(uint64_t parent, std::string_view name, bool directory);
  foundation::Status remove(uint64_t parent, std::string_view name);
  foundation::Status rename(uint64_t parent, std::string_view name, uint64_t newParent,
                            std::string_view newName);
  foundation::Status write(uint64_t record, uint64_t offset, std::span<const uint8_t> data);
  foundation::Status setSize(uint64_t record, uint64_t size);
  // Absent times are kept.
  foundation::Status setTimes(uint64_t record, std::optional<fskit::TimeSpec> created,
                              std::optional<fskit::TimeSpec> modified,
                              std::optional<fskit::TimeSpec> accessed);
  foundation::Status setStream(uint64_t record, std::string_view name,
                               std::span<const uint8_t> data);
  foundation::Status removeStream(uint64_t record, std::string_view name);

  explicit Engine(std::shared_ptr<fskit::BlockDeviceResource> device);

 private:
  using NamedFunction = int32_t (*)(VolumeHandle*, uint64_t, const char*, size_t);
  foundation::Status namedCall(std::string_view key, NamedFunction function, uint64_t record,
                               std::string_view name);
  // Counts the changing request and notes its start for the quiet period;
  // the change count moves on when it goes out of scope, after the call.
  class Change {
   public:
    Change(Engine& engine, std::string_view key);
    ~Change() { engine_.noteChanged(); }
    Change(const Change&) = delete;
    Change& operator=(const Change&) = delete;

   private:
    Engine& engine_;
  };

  VolumeHandle* handle_ = nullptr;
  std::shared_ptr<DeviceReader> reader_;
  std::shared_ptr<Idle> idle_;
  std::shared_ptr<dispatch::TimerSource> commitTimer_;
  dispatch::Queue commitQueue_;
  std::atomic<uint64_t> changes_{0};
};

// The commit timer's handler: commit, mark clean after a quiet period, log
// the tally. Holds the handle, the Idle and the Tally, not the Engine.
void commitTick(VolumeHandle* handle, Idle& idle, Tally& tally);

}  // namespace fsmodule
