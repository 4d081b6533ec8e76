// A backend over a fake mount table: an unmount takes the volume out of the
// table, a mount puts it back (as a test may have changed it). Tests set the
// statuses of refusals and can hold requests to see them wait.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "diskarb/da_backend.h"
#include "mounts/fake_mount_table.h"

namespace diskarb {

class FakeDABackend : public DABackend {
 public:
  struct Call {
    enum class Kind { unmount, mount };
    Kind kind;
    std::string device;
    DAReturn status;
    bool operator==(const Call&) const = default;
  };

  // Disks are the table's volumes; their device is the volume's own, else
  // its source.
  explicit FakeDABackend(mounts::FakeMountTable& table);

  // The next requests of that kind on the device answer these statuses, in
  // order, without changing anything.
  void refuseUnmount(const std::string& device, DAReturn status);
  void refuseMount(const std::string& device, DAReturn status);
  // Called with the volume before it is mounted again.
  void setBeforeMount(std::function<void(mounts::FakeVolume&)> change);
  // While held, requests wait before they act (they count as started).
  void hold();
  void release();
  // Blocks until `count` requests have started.
  void waitStarted(size_t count);

  std::vector<Call> started() const;   // status unset (0)
  std::vector<Call> finished() const;

  std::optional<DiskDescription> diskForVolumePath(const std::string& path) override;
  DAReturn unmount(const DiskDescription& disk) override;
  DAReturn mount(const DiskDescription& disk) override;

 private:
  DAReturn perform(Call::Kind kind, const DiskDescription& disk);

  mounts::FakeMountTable& table_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  std::map<std::string, std::deque<DAReturn>> unmountRefusals_;
  std::map<std::string, std::deque<DAReturn>> mountRefusals_;
  std::map<std::string, mounts::FakeVolume> unmounted_;  // by device
  std::function<void(mounts::FakeVolume&)> beforeMount_;
  std::vector<Call> started_;
  std::vector<Call> finished_;
};

}  // namespace diskarb
