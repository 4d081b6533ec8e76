/*
 * Acts on disk requests in memory: unmount() and mount() both go through perform(), which records
 * the start, waits while held, then either uses up one queued refusal or changes the mount table,
 * and records the outcome. An unmounted volume is kept by device so that a later mount can put it
 * back. One mutex guards the backend's own state, and one condition variable wakes both held
 * requests and tests waiting for starts.
 */
#include "diskarb/fake_da_backend.h"

namespace diskarb {

FakeDABackend::FakeDABackend(mounts::FakeMountTable& table) : table_(table) {}

void FakeDABackend::refuseUnmount(const std::string& device, DAReturn status) {
  std::lock_guard lock(mutex_);
  unmountRefusals_[device].push_back(status);
}

void FakeDABackend::refuseMount(const std::string& device, DAReturn status) {
  std::lock_guard lock(mutex_);
  mountRefusals_[device].push_back(status);
}

void FakeDABackend::setBeforeMount(std::function<void(mounts::FakeVolume&)> change) {
  std::lock_guard lock(mutex_);
  beforeMount_ = std::move(change);
}

void FakeDABackend::hold() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void FakeDABackend::release() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  changed_.notify_all();
}

void FakeDABackend::waitStarted(size_t count) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return started_.size() >= count; });
}

std::vector<FakeDABackend::Call> FakeDABackend::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

std::vector<FakeDABackend::Call> FakeDABackend::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

std::optional<DiskDescription> FakeDABackend::diskForVolumePath(const std::string& path) {
  auto entries = table_.entries();
  const mounts::MountEntry* entry = mounts::findMountAt(entries, path);
  if (!entry) return std::nullopt;
  const std::string device = table_.volume(entry->mountPoint).device;
  return DiskDescription{device.empty() ? entry->source : device, entry->mountPoint, entry->source, entry->fsType};
}

DAReturn FakeDABackend::perform(Call::Kind kind, const DiskDescription& disk) {
  std::unique_lock lock(mutex_);
  started_.push_back({kind, disk.device, 0});
  changed_.notify_all();
  // Comes after the start is recorded, so waitStarted() can count a held request; waiting gives up
  // the mutex, which release() needs.
  changed_.wait(lock, [&] { return !held_; });

  DAReturn status = kDAReturnSuccess;
  auto& refusals = kind == Call::Kind::unmount ? unmountRefusals_[disk.device] : mountRefusals_[disk.device];
  if (!refusals.empty()) {
    status = refusals.front();
    refusals.pop_front();
  } else if (kind == Call::Kind::unmount) {
    auto entries = table_.entries();
    if (mounts::findMountAt(entries, disk.mountPoint)) {
      // Saved before the unmount, because the table no longer has the volume afterwards.
      unmounted_[disk.device] = table_.volume(disk.mountPoint);
      lock.unlock();
      table_.unmount(disk.mountPoint);
      lock.lock();
    } else {
      status = kDAReturnError;  // not mounted
    }
  } else {
    auto found = unmounted_.find(disk.device);
    if (found != unmounted_.end()) {
      mounts::FakeVolume volume = std::move(found->second);
      // Taken out for good: a second mount of the device with no unmount between them ends in
      // kDAReturnError.
      unmounted_.erase(found);
      // Runs with the mutex held, so the callback must not call this backend.
      if (beforeMount_) beforeMount_(volume);
      lock.unlock();
      table_.mount(std::move(volume));
      lock.lock();
    } else {
      status = kDAReturnError;  // not a disk that was unmounted here
    }
  }
  finished_.push_back({kind, disk.device, status});
  changed_.notify_all();
  return status;
}

DAReturn FakeDABackend::unmount(const DiskDescription& disk) { return perform(Call::Kind::unmount, disk); }

DAReturn FakeDABackend::mount(const DiskDescription& disk) { return perform(Call::Kind::mount, disk); }

}  // namespace diskarb
