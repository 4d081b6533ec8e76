// The mount table's own behaviour: UUID strings canonicalised where they are
// read, statfs's type-name field, and this machine's table.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/mount.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "mounts/fake_mount_table.h"
#include "mounts/system_mount_table.h"

namespace {

using namespace mounts;
namespace fs = std::filesystem;

// Only a string that parses as a UUID changes case: the 16 digits of /media/b stay in lower case.
// A failure to read the values reaches the caller with its error unchanged.
TEST(MountTable, ReportsAPlatformUUIDStringInUpperCase) {
  FakeMountTable table;
  FakeVolume lower{.mountPoint = "/media/a"};
  lower.values = {"A", "5652e54f-4e54-4653-aabb-ccddeeff0011"};
  FakeVolume other{.mountPoint = "/media/b"};
  other.values = {std::nullopt, "1234abcd5678ef90"};  // not a UUID: as reported
  FakeVolume failing{.mountPoint = "/media/c", .valuesFailure = foundation::Error::posix(EIO)};
  table.mount(lower);
  table.mount(other);
  table.mount(failing);

  EXPECT_EQ(table.volumeValues("/media/a"), (VolumeValues{"A", "5652E54F-4E54-4653-AABB-CCDDEEFF0011"}));
  EXPECT_EQ(table.volumeValues("/media/b"), (VolumeValues{std::nullopt, "1234abcd5678ef90"}));
  EXPECT_EQ(table.volumeValues("/media/c").error(), foundation::Error::posix(EIO));
  EXPECT_EQ(table.mountedVolumePaths(), (std::vector<std::string>{"/media/a", "/media/b", "/media/c"}));
}

// The same record is filled twice, first with a name shorter than the field and then with one that
// is longer.
TEST(MountTable, StatfsTypeNameFillsSixteenBytesAtMost) {
  Statfs out;
  setTypeName(out, "ntfs");
  EXPECT_EQ(std::string(out.f_fstypename), "ntfs");
  EXPECT_EQ(out.f_fstypename[4], '\0');
  setTypeName(out, "abcdefghijklmnopqrstuvwxyz");
  // The 26 letters are cut after the sixteenth, 'p', which leaves no room for a NUL; the string
  // must therefore be built with an explicit length.
  EXPECT_EQ(std::string(out.f_fstypename, 16), "abcdefghijklmnop");
}

// The type name comes out without its "fuseblk." prefix, as in the system's table.
TEST(FakeMountTable, StatfsReportsWhatTheTestSet) {
  FakeMountTable table;
  table.mount({.mountPoint = "/media/n", .fsType = "fuseblk.varnontfs", .readOnly = true, .blockSize = 512,
               .blocks = 1000, .freeBlocks = 600, .availableBlocks = 500});
  table.mount({.mountPoint = "/media/gone", .statfsErrno = EIO});
  Statfs out;
  ASSERT_EQ(table.statfs("/media/n", out), 0);
  EXPECT_EQ(std::string(out.f_fstypename), "varnontfs");
  EXPECT_EQ(out.f_flags & MNT_RDONLY, MNT_RDONLY);
  EXPECT_EQ(out.f_bsize, 512u);
  EXPECT_EQ(out.f_blocks, 1000u);
  EXPECT_EQ(out.f_bfree, 600u);
  EXPECT_EQ(out.f_bavail, 500u);
  // Cleared first, so that the EIO below can only come from this call.
  errno = 0;
  EXPECT_EQ(table.statfs("/media/gone", out), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(table.statfs("/nowhere", out), -1);
}

// Gives each test a directory with a mountinfo file, a link tree in the shape of /dev/disk and a
// device file, so the table can be tested without mounting anything.
class SystemMountTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's
    // directories.
    dir_ = fs::temp_directory_path() / ("mounts-test-" + std::to_string(getpid()));
    fs::create_directories(dir_ / "disk" / "by-uuid");
    fs::create_directories(dir_ / "disk" / "by-label");
    // An empty file plays the device. It has to exist, because links are matched by their resolved
    // paths.
    std::ofstream(dir_ / "sdz1");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void writeTable(const std::string& text) { std::ofstream(dir_ / "mountinfo") << text; }
  // The table owns a mutex and can be neither copied nor moved; returning it works because the
  // value is built directly in the caller's variable.
  SystemMountTable table() { return SystemMountTable((dir_ / "mountinfo").string(), (dir_ / "disk").string()); }

  fs::path dir_;
};

// The temporary directory stands for both mounts; the table decides the type
// name, the kernel's statvfs the sizes.
TEST_F(SystemMountTableTest, StatfsAndVolumeValuesFollowTheTable) {
  std::string tmp = dir_.string();
  writeTable("1 0 0:1 / / rw - ext4 /dev/root rw\n"
             "2 1 0:2 / " + tmp + " rw - fuse.varnontfs 5652e54f-4e54-4653-0000-00000000abcd rw\n"
             "3 1 0:3 / " + tmp + "/sub rw - ntfs " + tmp + "/sdz1 ro\n");
  // statvfs is really called on this path, so the directory must exist although nothing is mounted
  // on it.
  fs::create_directory(dir_ / "sub");
  fs::create_symlink(dir_ / "sdz1", dir_ / "disk" / "by-uuid" / "1234ABCD5678EF90");
  // The doubled backslash puts the four characters \x20 into the link's name, the way udev writes
  // a space.
  fs::create_symlink(dir_ / "sdz1", dir_ / "disk" / "by-label" / "My\\x20Disk");
  auto mounts = table();

  Statfs out;
  ASSERT_EQ(mounts.statfs(tmp, out), 0);
  EXPECT_EQ(std::string(out.f_fstypename), "varnontfs");
  EXPECT_GT(out.f_blocks, 0u);
  // Both mount points are prefixes of this path; the longer one decides the type name.
  ASSERT_EQ(mounts.statfs(tmp + "/sub", out), 0);
  EXPECT_EQ(std::string(out.f_fstypename), "ntfs");
  // The table does find a mount here, the one at the directory itself; it is statvfs that fails on
  // the missing path.
  EXPECT_EQ(mounts.statfs(tmp + "/missing", out), -1);

  // This table was given no servers, so the FUSE volume has no name, while its UUID comes from the
  // source in upper case.
  EXPECT_EQ(mounts.volumeValues(tmp), (VolumeValues{std::nullopt, "5652E54F-4E54-4653-0000-00000000ABCD"}));
  EXPECT_EQ(mounts.volumeValues(tmp + "/sub"), (VolumeValues{"My Disk", "1234ABCD5678EF90"}));
  // Values and ejecting need an exact mount point, unlike statfs; the call below fails before it
  // runs any command.
  EXPECT_FALSE(mounts.volumeValues(tmp + "/missing"));
  EXPECT_FALSE(mounts.unmountAndEject(tmp + "/missing"));
}

// FUSE servers as a test shapes them, by mount point.
class FakeServers : public FuseServers {
 public:
  std::optional<FuseServer> serverOf(const MountEntry& entry) override {
    // The watch's thread asks while the test changes the map, so each access takes the lock.
    std::lock_guard lock(mutex);
    auto found = servers.find(entry.mountPoint);
    if (found == servers.end()) return std::nullopt;
    return found->second;
  }
  void forget(const MountEntry& entry) override {
    std::lock_guard lock(mutex);
    servers.erase(entry.mountPoint);
  }
  void set(const std::string& point, FuseServer server) {
    std::lock_guard lock(mutex);
    servers[point] = std::move(server);
  }

  std::mutex mutex;
  std::map<std::string, FuseServer> servers;
};

// What FUSE servers record names their volumes; a server that ended makes
// its mount disconnected, known without asking the volume (statfs fails
// with ENOTCONN at once). Other file systems never ask the servers.
TEST_F(SystemMountTableTest, FuseServersNameTheirVolumesAndTellWhenTheyEnded) {
  // "unrecorded" has no server on record and must not pass for ended. "kernel" has one on record
  // that must be ignored, because its type is not FUSE: its name comes from the label link.
  struct Case {
    const char* point;
    const char* fsType;
    const char* source;  // "@" stands for the device file
    std::optional<FuseServer> server;
    std::optional<std::string> name;
    bool disconnected;
  } cases[] = {
      {"labelled", "fuse.varnontfs", "5652E54F-4E54-4653-0000-000000000001", FuseServer{"Repair Me", true}, "Repair Me",
       false},
      {"unlabelled", "fuse.varnontfs", "5652E54F-4E54-4653-0000-000000000002", FuseServer{std::nullopt, true},
       std::nullopt, false},
      {"unrecorded", "fuse.varnontfs", "5652E54F-4E54-4653-0000-000000000003", std::nullopt, std::nullopt, false},
      {"ended", "fuse.varnontfs", "5652E54F-4E54-4653-0000-000000000004", FuseServer{"Gone", false}, "Gone", true},
      {"kernel", "ntfs", "@", FuseServer{"Not asked", false}, "My Disk", false},
  };
  fs::create_symlink(dir_ / "sdz1", dir_ / "disk" / "by-label" / "My\\x20Disk");
  auto servers = std::make_shared<FakeServers>();
  std::string text = "1 0 0:1 / / rw - ext4 /dev/root rw\n";
  int id = 2;
  for (const auto& c : cases) {
    fs::create_directory(dir_ / c.point);
    std::string source = std::string(c.source) == "@" ? (dir_ / "sdz1").string() : c.source;
    // The ids start at 2, since 1 is the root mount; the same number serves as the minor device
    // number, as in "2 1 0:2".
    const std::string number = std::to_string(id++);
    text += number + " 1 0:" + number + " / " + (dir_ / c.point).string() + " ro - " + c.fsType + " " + source + " ro\n";
    if (c.server) servers->set((dir_ / c.point).string(), *c.server);
  }
  writeTable(text);
  SystemMountTable mounts((dir_ / "mountinfo").string(), (dir_ / "disk").string(), servers);
  const auto entries = mounts.entries();
  for (const auto& c : cases) {
    const std::string point = (dir_ / c.point).string();
    const MountEntry* entry = findMountAt(entries, point);
    ASSERT_NE(entry, nullptr) << c.point;
    auto values = mounts.volumeValues(point);
    ASSERT_TRUE(values) << c.point;
    EXPECT_EQ(values->name, c.name) << c.point;
    EXPECT_EQ(mounts.disconnected(*entry), c.disconnected) << c.point;
    Statfs out;
    // Keeps an errno left by an earlier case from passing for this one's.
    errno = 0;
    // The directory of "ended" exists and statvfs would succeed on it, so the failure shows that
    // the server's state decided alone.
    EXPECT_EQ(mounts.statfs(point, out), c.disconnected ? -1 : 0) << c.point;
    if (c.disconnected) {
      EXPECT_EQ(errno, ENOTCONN) << c.point;
    } else {
      EXPECT_GT(out.f_blocks, 0u) << c.point;
      EXPECT_EQ(out.f_flags & MNT_RDONLY, MNT_RDONLY) << c.point;  // from the table: "ro"
    }
  }
}

// The watch looks at the servers while it waits for the kernel: a server
// that ends signals, with no change of the table.
TEST_F(SystemMountTableTest, TheWatchSignalsWhenAServerEnds) {
  fs::create_directory(dir_ / "v");
  // The file is not written again once the watch runs, so a signal can only come from the look at
  // the servers.
  writeTable("2 1 0:2 / " + (dir_ / "v").string() + " rw - fuse.varnontfs 5652E54F-4E54-4653-0000-000000000001 rw\n");
  auto servers = std::make_shared<FakeServers>();
  servers->set((dir_ / "v").string(), FuseServer{"V", true});
  SystemMountTable mounts((dir_ / "mountinfo").string(), (dir_ / "disk").string(), servers);
  std::mutex mutex;
  std::condition_variable cv;
  bool signalled = false;
  // Runs on the watch's thread, hence the mutex and the condition variable. `watch` is declared
  // after everything the callback uses, so its thread is joined before those are destroyed.
  auto watch = mounts.watch([&] {
    std::lock_guard lock(mutex);
    signalled = true;
    cv.notify_all();
  });
  // The watch took its starting set before watch() returned, with the server still running; the
  // next look, about a second later, finds the mount's id added.
  servers->set((dir_ / "v").string(), FuseServer{"V", false});
  // Declared after `watch` and so released before the watch is destroyed; a callback waiting for
  // this mutex would otherwise keep the join from ending.
  std::unique_lock lock(mutex);
  // The 30 seconds are a limit for a failing run; a signal ends the wait at once.
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return signalled; }));
  EXPECT_TRUE(mounts.disconnected(mounts.entries().at(0)));
}

// Uses the default paths, so it reads the real /proc/self/mountinfo and relies on nothing but "/"
// being mounted.
TEST(SystemMountTable, ReadsThisMachinesTable) {
  SystemMountTable mounts;
  auto paths = mounts.mountedVolumePaths();
  EXPECT_NE(std::find(paths.begin(), paths.end(), "/"), paths.end());
  Statfs out;
  EXPECT_EQ(mounts.statfs("/", out), 0);
  EXPECT_NE(out.f_fstypename[0], '\0');
}

// Needs the right to mount (root in most containers); skipped without it.
TEST(SystemMountTable, WatchSignalsAMountAndAnUnmount) {
  fs::path point = fs::temp_directory_path() / ("watch-test-" + std::to_string(getpid()));
  fs::create_directory(point);
  SystemMountTable mounts;
  std::mutex mutex;
  std::condition_variable cv;
  int signals = 0;
  // Signals are counted, not just noted, so that the unmount can be told from the mount before it.
  auto watch = mounts.watch([&] {
    std::lock_guard lock(mutex);
    ++signals;
    cv.notify_all();
  });
  // Accepts more signals than asked for, since other mounts on the machine may change meanwhile.
  auto waitFor = [&](int count) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return signals >= count; });
  };
  if (::mount("none", point.c_str(), "tmpfs", 0, nullptr) != 0) {
    // Nothing is mounted yet, so the directory can go before the test is skipped.
    fs::remove(point);
    GTEST_SKIP() << "cannot mount here: " << std::strerror(errno);
  }
  EXPECT_TRUE(waitFor(1));
  auto paths = mounts.mountedVolumePaths();
  EXPECT_NE(std::find(paths.begin(), paths.end(), point.string()), paths.end());
  // One mount may raise more than one signal. The unmount is awaited from the count reached here;
  // if that is 2, the wait is for a third.
  int before;
  {
    std::lock_guard lock(mutex);
    before = signals;
  }
  // A tmpfs is not FUSE, so this runs the system's "umount" and needs the same right as the mount
  // above.
  ASSERT_TRUE(mounts.unmountAndEject(point.string())) << "umount of " << point;
  EXPECT_TRUE(waitFor(before + 1));
  // Works only once the unmount is done, as a directory that is still a mount point cannot be
  // removed.
  fs::remove(point);
}

}  // namespace
