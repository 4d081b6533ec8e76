// The application's remount of a real volume through the FUSE host: a
// one-time grant remounts a read-only volume writable, and a remount while a
// file is open on the volume is refused with the open-files text. Skipped
// where /dev/fuse is missing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "app_store.h"
#include "foundation/group_container.h"
#include "foundation/uuid.h"
#include "fsregistry/fs_client.h"
#include "host_disk_arbitration.h"
#include "host_places.h"
#include "host_mount.h"
#include "interpolate.h"
#include "mainloop/main_loop.h"
#include "mount_record.h"
#include "mounts/system_mount_table.h"
#include "mounts/workspace.h"
#include "remount_request.h"
#include "shared_store.h"
#include "volume_monitor.h"

namespace varno {
namespace {

namespace fs = std::filesystem;
using fuse_test::HostMount;
using fuse_test::quote;
using fuse_test::sh;

using host_test::SharedPlaces;
using host_test::TestMounts;

class RemountThroughHost : public ::testing::Test {
 protected:
  void start() {
    workspace = std::make_unique<mounts::Workspace>(*loop, table);
    monitor = VolumeMonitor::make(
        AppPlatform{*loop, table, *workspace, modules, hostDiskArbitration(table), "/Applications/VarnoNTFS.app"});
    settle();
  }
  // Runs DiskArbitration's requests and what they post, until nothing is left.
  void settle() {
    do {
      if (auto session = monitor->session.peek()) diskarb::DASessionWaitIdle(session);
    } while (loop->runPending() > 0);
  }
  // The listed volume mounted at `point` (other tests may mount copies of
  // the same volume elsewhere).
  std::optional<MountedVolume> listedAt(const fs::path& point) {
    monitor->refresh(std::nullopt);
    for (const auto& volume : monitor->volumes.get())
      if (volume.url == point) return volume;
    return std::nullopt;
  }
  void TearDown() override {
    monitor.reset();
    workspace.reset();
  }

  foundation::TemporaryDirectory scratch{"varno-app-host"};
  std::unique_ptr<mainloop::MainLoop> loop = mainloop::MainLoop::driven();
  TestMounts table;
  std::unique_ptr<mounts::Workspace> workspace;
  fsregistry::FSClient modules{scratch.path() / "modules"};
  std::shared_ptr<VolumeMonitor> monitor;
};

TEST_F(RemountThroughHost, AGrantRemountsWritableAndAnOpenFileHoldsTheVolume) {
  REQUIRE_FUSE();
  auto m = HostMount::ofFixture("populated");
  ASSERT_TRUE(m.mount({}));  // no grant: read-only
  SharedPlaces places(m);
  table.show(m.mountPoint());
  start();

  auto before = listedAt(m.mountPoint());
  ASSERT_TRUE(before);
  ASSERT_TRUE(before->ours);
  EXPECT_TRUE(before->readOnly);
  ASSERT_TRUE(before->status);
  EXPECT_FALSE(before->status->writable);
  EXPECT_EQ(before->status->reason, shared::ReadOnlyReason::notAllowed);

  monitor->grantWritesOnce(*before);
  settle();
  EXPECT_EQ(monitor->lastError.get(), std::nullopt);
  auto uuid = foundation::UUID::fromString(before->id);
  ASSERT_TRUE(uuid);
  auto saved = shared::readWriteSettings(shared::kWriteSettingsFile);
  ASSERT_TRUE(saved);
  ASSERT_TRUE(saved->volumes.contains(before->id));
  EXPECT_TRUE(saved->volumes.at(before->id).grantedUntil);

  auto after = listedAt(m.mountPoint());
  ASSERT_TRUE(after) << sh("cat " + quote((m.runtime() / (before->id + ".log")).string())).output;
  EXPECT_FALSE(after->readOnly);
  auto status = readStatus(shared::statusPath(*uuid));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->writable);
  EXPECT_EQ(status->reason, std::nullopt);
  EXPECT_EQ(after->status, status);

  {
    std::ifstream held(m.mountPoint() / "plain/hello.txt");
    ASSERT_TRUE(held);
    monitor->remount(*after);
    settle();
    EXPECT_EQ(monitor->lastError.get(), interpolate(kRemountBusy, after->name));
  }
  EXPECT_TRUE(listedAt(m.mountPoint())) << "a refused unmount leaves the volume mounted";

  const bool writes = fuse_test::engineWrites();
  if (writes) {
    const fs::path written = m.mountPoint() / "written.txt";
    std::ofstream(written) << "through the remount";
    std::ifstream back(written);
    std::string text;
    std::getline(back, text);
    EXPECT_EQ(text, "through the remount");
  }

  // The remounted host runs in the background: unmount it and wait until it
  // has unloaded the volume (its last act is to remove its record).
  ASSERT_TRUE(fusehost::readMountRecord(before->id, m.mountPoint().string()));
  ASSERT_EQ(sh("fusermount3 -u " + quote(m.mountPoint().string())).code, 0);
  for (int i = 0; i < 300 && fusehost::readMountRecord(before->id, m.mountPoint().string()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fusehost::readMountRecord(before->id, m.mountPoint().string()));
  if (writes) {
    EXPECT_EQ(fuse_test::checkVolume(m.image()), std::nullopt);
  } else {
    GTEST_SKIP() << "the write through the remount waits for the engine's ntfs_create and ntfs_write";
  }
}

}  // namespace
}  // namespace varno
