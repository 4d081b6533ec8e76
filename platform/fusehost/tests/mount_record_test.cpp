// The record a host leaves for DiskArbitration, and the backend settings
// that mount a disk again by running the host.
#include <gtest/gtest.h>

#include <cstdlib>

#include "foundation/temporary_directory.h"
#include "mount_record.h"

namespace fusehost {
namespace {

constexpr const char* kUuid = "56524E4F-4E54-4653-147F-E04051C901EC";

TEST(MountRecord, NamesTheDeviceOfTheHostsMountOnly) {
  foundation::TemporaryDirectory runtime("varno-runtime");
  // Sends this test's records to the temporary directory; the variable comes ahead of the root and
  // XDG choices.
  setenv(kRuntimeEnvironment, runtime.path().c_str(), 1);
  ASSERT_TRUE(writeMountRecord(kUuid, {"/images/a disk.img", "/media/NTFS"}));
  mounts::MountEntry entry;
  entry.source = kUuid;
  entry.mountPoint = "/media/NTFS";
  entry.fsType = "fuse.varnontfs";
  EXPECT_EQ(deviceOfMount(entry), "/images/a disk.img");
  entry.mountPoint = "/media/other";  // the same volume mounted by someone else
  EXPECT_EQ(deviceOfMount(entry), std::nullopt);
  // Not a UUID, so the lookup ends before a file is opened.
  entry.source = "/dev/sdb1";
  EXPECT_EQ(deviceOfMount(entry), std::nullopt);
  // The same UUID check guards writing: a name with a path in it is refused and nothing is
  // created.
  EXPECT_FALSE(writeMountRecord("../escape", {"x", "y"}));
  removeMountRecord(kUuid);
  // Back to the pair that matched at first, so only the removal can explain the missing device.
  entry.source = kUuid;
  entry.mountPoint = "/media/NTFS";
  EXPECT_EQ(deviceOfMount(entry), std::nullopt);
  unsetenv(kRuntimeEnvironment);
}

TEST(MountRecord, DiskArbitrationMountsByRunningTheHost) {
  auto c = diskArbitrationConfiguration("/opt/varnontfs-fuse");
  EXPECT_EQ(c.mountCommand, (std::vector<std::string>{"/opt/varnontfs-fuse", "{device}", "{mountpoint}"}));
  // diskArbitrationConfiguration sets no unmount command, so this pins the backend's own default.
  EXPECT_EQ(c.unmountCommand, (std::vector<std::string>{"fusermount3", "-u", "{mountpoint}"}));
  diskarb::DiskDescription disk{"/dev/sdz1", "/media/x", kUuid, "fuse.varnontfs"};
  // The configuration keeps its placeholders; they are filled per disk, here {device} with
  // /dev/sdz1.
  EXPECT_EQ(diskarb::expandPlaceholders(c.mountCommand[1], disk), "/dev/sdz1");
}

}  // namespace
}  // namespace fusehost
