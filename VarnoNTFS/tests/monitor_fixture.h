// A volume monitor over fake platform pieces: a driven main loop that also
// moves the wall clock, a fake mount table with its workspace, a scripted
// module registry, a fake DiskArbitration backend, a temporary group
// container and a capture of every log line.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <iterator>
#include <filesystem>
#include <memory>
#include <string>

#include "diskarb/fake_da_backend.h"
#include "foundation/group_container.h"
#include "foundation/temporary_directory.h"
#include "fsregistry/fs_client.h"
#include "identifiers.h"
#include "mainloop/main_loop.h"
#include "module_registration.h"
#include "mounts/fake_mount_table.h"
#include "mounts/workspace.h"
#include "oslog/log_capture.h"
#include "shared_store.h"
#include "volume_monitor.h"

namespace varno::testing {

namespace fs = std::filesystem;

inline constexpr double kStartDate = 1'750'000'000.0;
inline const fs::path kBundle = "/Applications/VarnoNTFS.app";
inline const fs::path kModulePath = "/Applications/VarnoNTFS.app/Contents/Extensions/VarnoNTFSFS.appex";

// The registry of installed modules, counting the questions; answers can be
// held back and given later in any order.
class ScriptedFSClient : public fsregistry::FSClient {
 public:
  using FSClient::FSClient;

  void fetchInstalledExtensions(Completion completion) override {
    ++asked;
    if (holdAnswers) {
      held.push_back(std::move(completion));
    } else {
      FSClient::fetchInstalledExtensions(std::move(completion));
    }
  }
  // Answers a held question with the registry as it is now.
  void answer(size_t index) {
    auto completion = std::move(held.at(index));
    FSClient::fetchInstalledExtensions(std::move(completion));
  }

  int asked = 0;
  bool holdAnswers = false;
  std::deque<Completion> held;
};

class MonitorFixture : public ::testing::Test {
 protected:
  MonitorFixture() {
    savedRoot_ = foundation::groupContainersRoot();
    foundation::setGroupContainersRoot(root_.path() / "containers");
  }
  ~MonitorFixture() override {
    monitor.reset();
    workspace.reset();
    foundation::setGroupContainersRoot(savedRoot_);
  }

  // The platform as the monitor sees it; mounts made before this raise no
  // notification.
  AppPlatform platform() {
    if (!workspace) workspace = std::make_unique<mounts::Workspace>(*loop, table);
    return AppPlatform{*loop, table, *workspace, modules, backend, kBundle};
  }
  // Makes the monitor and runs what its start-up queued.
  VolumeMonitor& start() {
    monitor = VolumeMonitor::make(platform());
    loop->runPending();
    return *monitor;
  }

  fs::path container() const { return root_.path() / "containers" / shared::kAppGroupIdentifier; }
  void putFile(const std::string& relative, std::string_view text) {
    fs::create_directories((container() / relative).parent_path());
    std::ofstream(container() / relative, std::ios::binary) << text;
  }
  std::string fileText(const std::string& relative) const {
    std::ifstream in(container() / relative, std::ios::binary);
    if (!in) return "<missing>";
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void installModule(fs::path path, bool enabled, std::string identifier = moduleIdentifier()) {
    ASSERT_TRUE(modules.install({identifier, std::move(path), enabled}));
  }
  // Runs DiskArbitration's requests and everything they post to the main
  // loop, until nothing is left.
  void settle() {
    diskarb::DASessionRef session = monitor ? monitor->session.peek() : nullptr;
    do {
      if (session) diskarb::DASessionWaitIdle(session);
    } while (loop->runPending() > 0);
  }
  // The devices DiskArbitration unmounted and mounted, as "unmount <device>"
  // and "mount <device>" with " <status>" for a refusal, in order per device.
  std::vector<std::string> remounts() const {
    std::vector<std::string> calls;
    for (const auto& call : backend->finished()) {
      std::string line = std::string(call.kind == diskarb::FakeDABackend::Call::Kind::unmount ? "unmount " : "mount ") +
                         call.device;
      if (call.status != 0) line += " " + std::to_string(call.status);
      calls.push_back(line);
    }
    return calls;
  }
  const MountedVolume* listed(const std::string& id) const {
    for (const auto& volume : monitor->volumes.get()) {
      if (volume.id == id) return &volume;
    }
    return nullptr;
  }

  foundation::TemporaryDirectory root_;
  std::optional<fs::path> savedRoot_;
  foundation::ScopedNow now{foundation::Date(kStartDate)};
  std::unique_ptr<mainloop::MainLoop> loop = mainloop::MainLoop::driven(&now);
  mounts::FakeMountTable table;
  std::unique_ptr<mounts::Workspace> workspace;
  ScriptedFSClient modules{root_.path() / "modules"};
  std::shared_ptr<diskarb::FakeDABackend> backend = std::make_shared<diskarb::FakeDABackend>(table);
  oslog::LogCapture logs;
  std::shared_ptr<VolumeMonitor> monitor;
};

// A volume of the module, mounted writable, 1000 blocks of 4096 bytes with
// 300 available.
inline mounts::FakeVolume moduleVolume(std::string mountPoint, std::string name, std::string uuid) {
  mounts::FakeVolume volume;
  volume.mountPoint = std::move(mountPoint);
  volume.fsType = "fuse.varnontfs";
  volume.source = uuid;
  volume.blocks = 1000;
  volume.freeBlocks = 400;
  volume.availableBlocks = 300;
  volume.values = {std::move(name), std::move(uuid)};
  return volume;
}

// A volume of the system's read-only driver.
inline mounts::FakeVolume systemVolume(std::string mountPoint, std::string name) {
  mounts::FakeVolume volume;
  volume.mountPoint = std::move(mountPoint);
  volume.fsType = "ntfs";
  volume.source = "/dev/sd-" + name;
  volume.readOnly = true;
  volume.blocks = 10;
  volume.availableBlocks = 1;
  volume.values = {std::move(name), std::nullopt};
  return volume;
}

}  // namespace varno::testing
