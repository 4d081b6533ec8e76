// The record a host leaves for DiskArbitration, and the backend settings
// that mount a disk again by running the host.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "foundation/temporary_directory.h"
#include "mount_record.h"

namespace fusehost {
namespace {

constexpr const char* kUuid = "56524E4F-4E54-4653-147F-E04051C901EC";

TEST(MountRecord, NamesTheDeviceOfTheHostsMountOnly) {
  foundation::TemporaryDirectory runtime("varno-runtime");
  setenv(kRuntimeEnvironment, runtime.path().c_str(), 1);
  ASSERT_TRUE(writeMountRecord(kUuid, recordOfThisHost("/images/a disk.img", "/media/NTFS", "Repair Me")));
  mounts::MountEntry entry;
  entry.source = kUuid;
  entry.mountPoint = "/media/NTFS";
  entry.fsType = "fuse.varnontfs";
  EXPECT_EQ(deviceOfMount(entry), "/images/a disk.img");
  entry.mountPoint = "/media/other";  // the same volume mounted by someone else
  EXPECT_EQ(deviceOfMount(entry), std::nullopt);
  entry.source = "/dev/sdb1";
  EXPECT_EQ(deviceOfMount(entry), std::nullopt);
  EXPECT_FALSE(writeMountRecord("../escape", recordOfThisHost("x", "y", "")));
  removeMountRecord(kUuid, "/media/NTFS");
  entry.source = kUuid;
  entry.mountPoint = "/media/NTFS";
  EXPECT_EQ(deviceOfMount(entry), std::nullopt);
  unsetenv(kRuntimeEnvironment);
}

mounts::MountEntry hostMount(std::string mountPoint) {
  mounts::MountEntry entry;
  entry.mountPoint = std::move(mountPoint);
  entry.fsType = "fuse.varnontfs";
  entry.source = kUuid;
  return entry;
}

// Copies of one volume share its UUID; each mount keeps its own record, so
// neither loses its device, label or host to the other.
TEST(MountRecord, CopiesOfOneVolumeMountedAtOnceKeepARecordEach) {
  foundation::TemporaryDirectory runtime("varno-runtime");
  setenv(kRuntimeEnvironment, runtime.path().c_str(), 1);
  ASSERT_TRUE(writeMountRecord(kUuid, recordOfThisHost("/images/one.img", "/media/one", "Twin")));
  ASSERT_TRUE(writeMountRecord(kUuid, recordOfThisHost("/images/two.img", "/media/two", "Twin")));
  const mounts::MountEntry one = hostMount("/media/one");
  const mounts::MountEntry two = hostMount("/media/two");
  EXPECT_EQ(deviceOfMount(one), "/images/one.img");
  EXPECT_EQ(deviceOfMount(two), "/images/two.img");
  removeMountRecord(kUuid, "/media/one");
  EXPECT_EQ(deviceOfMount(one), std::nullopt);
  EXPECT_EQ(deviceOfMount(two), "/images/two.img");
  unsetenv(kRuntimeEnvironment);
}

// The mount table learns the label and whether the host runs from the
// record: this process runs; a process that ended, or a later one given
// the same number (another start time), does not.
TEST(MountRecord, TellsTheLabelAndWhetherTheHostStillRuns) {
  foundation::TemporaryDirectory runtime("varno-runtime");
  setenv(kRuntimeEnvironment, runtime.path().c_str(), 1);
  HostRecords hosts;
  const mounts::MountEntry entry = hostMount("/media/r");
  EXPECT_EQ(hosts.serverOf(entry), std::nullopt);

  MountRecord record = recordOfThisHost("/images/r.img", "/media/r", "Repair Me");
  EXPECT_EQ(record.pid, getpid());
  EXPECT_GT(record.started, 0u);
  ASSERT_TRUE(writeMountRecord(kUuid, record));
  EXPECT_EQ(hosts.serverOf(entry), (mounts::FuseServer{"Repair Me", true}));

  pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  MountRecord ended = record;
  ended.pid = child;
  ASSERT_TRUE(writeMountRecord(kUuid, ended));
  EXPECT_EQ(hosts.serverOf(entry), (mounts::FuseServer{"Repair Me", false}));

  MountRecord reused = record;
  reused.started += 1;
  reused.label = "";
  ASSERT_TRUE(writeMountRecord(kUuid, reused));
  EXPECT_EQ(hosts.serverOf(entry), (mounts::FuseServer{std::nullopt, false}));

  hosts.forget(entry);
  EXPECT_EQ(hosts.serverOf(entry), std::nullopt);
  unsetenv(kRuntimeEnvironment);
}

TEST(MountRecord, DiskArbitrationMountsByRunningTheHost) {
  auto c = diskArbitrationConfiguration("/opt/varnontfs-fuse");
  EXPECT_EQ(c.mountCommand, (std::vector<std::string>{"/opt/varnontfs-fuse", "{device}", "{mountpoint}"}));
  EXPECT_EQ(c.unmountCommand, (std::vector<std::string>{"fusermount3", "-u", "{mountpoint}"}));
  diskarb::DiskDescription disk{"/dev/sdz1", "/media/x", kUuid, "fuse.varnontfs"};
  EXPECT_EQ(diskarb::expandPlaceholders(c.mountCommand[1], disk), "/dev/sdz1");
}

}  // namespace
}  // namespace fusehost
