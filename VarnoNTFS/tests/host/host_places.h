// What the application's tests over real hosts share: the places the
// application and the hosts it starts have in common, this machine's mount
// table showing only the tests' mount points, and the end of every host a
// test started or had started (stopped ones are continued first, their
// mounts detached), so that no host outlives its test.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "foundation/group_container.h"
#include "host_mount.h"
#include "mount_record.h"
#include "mounts/system_mount_table.h"

namespace varno::host_test {

namespace fs = std::filesystem;

// The application and the hosts it starts share the test mount's container
// and runtime directory.
class SharedPlaces {
 public:
  explicit SharedPlaces(const fuse_test::HostMount& m) : savedRoot_(foundation::groupContainersRoot()) {
    setenv(foundation::kGroupContainersEnvironment, m.container().c_str(), 1);
    setenv(fusehost::kRuntimeEnvironment, m.runtime().c_str(), 1);
    foundation::setGroupContainersRoot(m.container());
  }
  ~SharedPlaces() {
    unsetenv(foundation::kGroupContainersEnvironment);
    unsetenv(fusehost::kRuntimeEnvironment);
    foundation::setGroupContainersRoot(savedRoot_);
  }

 private:
  std::optional<fs::path> savedRoot_;
};

// This machine's mount table (labels and ended hosts from the hosts'
// records) showing only the tests' mount points: other mounts here, and
// FUSE hosts of others that stopped answering, are none of the tests'
// business.
class TestMounts : public mounts::MountTable {
 public:
  void show(const fs::path& point) { points_.insert(point.string()); }

  std::vector<mounts::MountEntry> entries() override {
    std::vector<mounts::MountEntry> shown;
    for (auto& entry : system_.entries())
      if (points_.contains(entry.mountPoint)) shown.push_back(std::move(entry));
    return shown;
  }
  int statfs(const std::string& path, mounts::Statfs& out) override { return system_.statfs(path, out); }
  bool disconnected(const mounts::MountEntry& entry) override { return system_.disconnected(entry); }
  foundation::Status unmountAndEject(const std::string& path) override { return system_.unmountAndEject(path); }
  std::unique_ptr<Watch> watch(std::function<void()> changed) override { return system_.watch(std::move(changed)); }

 protected:
  foundation::Result<mounts::VolumeValues> readVolumeValues(const std::string& path) override {
    return system_.volumeValues(path);
  }

 private:
  mounts::SystemMountTable system_{mounts::kSystemMountinfo, mounts::kSystemDiskLinks,
                                   std::make_shared<fusehost::HostRecords>()};
  std::set<std::string> points_;
};

// At its end, every host recorded in the mount's runtime directory is
// continued, its mount detached and the host ended; the test's own child
// host is left to the HostMount, which ends after this.
class HostReaper {
 public:
  explicit HostReaper(const fuse_test::HostMount& m) : m_(m) {}
  ~HostReaper() {
    std::error_code error;
    for (const auto& file : fs::directory_iterator(m_.runtime(), error)) {
      if (file.path().extension() != ".mount") continue;
      // The record's name is the volume's UUID and a key of its mount point,
      // its second line the mount point.
      const std::string uuid = file.path().stem().string().substr(0, 36);
      std::ifstream in(file.path());
      std::string device, mountPoint;
      std::getline(in, device);
      std::getline(in, mountPoint);
      auto record = fusehost::readMountRecord(uuid, mountPoint);
      if (!record) continue;
      ::kill(record->pid, SIGCONT);
      if (record->pid == m_.pid()) continue;
      fuse_test::sh("fusermount3 -u -z " + fuse_test::quote(record->mountPoint));
      ::kill(record->pid, SIGTERM);
      for (int i = 0; i < 200 && fusehost::hostRunning(*record); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (fusehost::hostRunning(*record)) ::kill(record->pid, SIGKILL);
    }
    if (m_.pid() > 0) ::kill(m_.pid(), SIGCONT);
  }

 private:
  const fuse_test::HostMount& m_;
};

// Stops a host for a while; continues it whatever the test's outcome.
class StoppedHost {
 public:
  explicit StoppedHost(pid_t pid) : pid_(pid) { ::kill(pid_, SIGSTOP); }
  ~StoppedHost() { resume(); }
  void resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

}  // namespace varno::host_test
