// This machine's mount table over real host mounts: the label the host
// records, a host that is stopped (its volume answers nothing; the table
// never waits for it) and a host that was killed (its mount is disconnected
// at once, and detached even while something holds it, its record gone).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "host_mount.h"
#include "mount_record.h"
#include "mounts/system_mount_table.h"

namespace fuse_test {
namespace {

namespace fs = std::filesystem;

// The host's runtime directory for the table's records, for one test.
class RuntimeOf {
 public:
  explicit RuntimeOf(const HostMount& m) { setenv(fusehost::kRuntimeEnvironment, m.runtime().c_str(), 1); }
  ~RuntimeOf() { unsetenv(fusehost::kRuntimeEnvironment); }
};

// Continues a stopped host whatever the test's outcome, so that nothing
// waits on it.
class Stopped {
 public:
  explicit Stopped(pid_t pid) : pid_(pid) { ::kill(pid_, SIGSTOP); }
  ~Stopped() { ::kill(pid_, SIGCONT); }

 private:
  pid_t pid_;
};

const mounts::MountEntry* entryAt(const std::vector<mounts::MountEntry>& entries, const fs::path& point) {
  return mounts::findMountAt(entries, point.string());
}

TEST(MountTableOverHost, TheLabelAStoppedHostAndAKilledHost) {
  REQUIRE_FUSE();
  REQUIRE_TOOL("mkntfs");
  auto m = HostMount::fresh(32, "Repair Me");
  ASSERT_TRUE(m.mount({}));
  RuntimeOf runtime(m);
  mounts::SystemMountTable table(mounts::kSystemMountinfo, mounts::kSystemDiskLinks,
                                 std::make_shared<fusehost::HostRecords>());
  const std::string point = m.mountPoint().string();
  auto values = table.volumeValues(point);
  ASSERT_TRUE(values);
  EXPECT_EQ(values->name, "Repair Me") << "the label, not the folder's name";
  mounts::Statfs answered;
  ASSERT_EQ(table.statfs(point, answered), 0);
  EXPECT_GT(answered.f_blocks, 0u);
  EXPECT_EQ(answered.f_flags & mounts::MNT_RDONLY, mounts::MNT_RDONLY);

  {
    // The volume answers nothing while its host is stopped: the table
    // reports the sizes it last answered, again and again, without waiting.
    Stopped stopped(m.pid());
    for (int i = 0; i < 3; ++i) {
      mounts::Statfs out;
      ASSERT_EQ(table.statfs(point, out), 0);
      EXPECT_EQ(out.f_blocks, answered.f_blocks);
      EXPECT_EQ(out.f_bavail, answered.f_bavail);
      EXPECT_EQ(std::string(out.f_fstypename), "varnontfs");
    }
    EXPECT_FALSE(table.disconnected(*entryAt(table.entries(), m.mountPoint())));
  }

  // Something holds the mount (a process working in it), then the host dies.
  pid_t holder = -1;
  const char* argv[] = {"sleep", "600", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, point.c_str());
  ASSERT_EQ(posix_spawnp(&holder, "sleep", &actions, nullptr, const_cast<char**>(argv), nullptr), 0);
  posix_spawn_file_actions_destroy(&actions);  // it returns once the holder runs in the mount
  const std::string uuid = entryAt(table.entries(), m.mountPoint())->source;
  m.killHostOnly();

  auto entries = table.entries();
  ASSERT_NE(entryAt(entries, m.mountPoint()), nullptr) << "the kernel keeps the dead mount";
  EXPECT_TRUE(table.disconnected(*entryAt(entries, m.mountPoint())));
  mounts::Statfs out;
  errno = 0;
  EXPECT_EQ(table.statfs(point, out), -1);
  EXPECT_EQ(errno, ENOTCONN);
  EXPECT_TRUE(fusehost::readMountRecord(uuid, point)) << "left behind by the killed host";

  EXPECT_TRUE(table.unmountAndEject(point)) << "detached although held";
  EXPECT_EQ(entryAt(table.entries(), m.mountPoint()), nullptr);
  EXPECT_FALSE(fusehost::readMountRecord(uuid, point));
  ::kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
}

}  // namespace
}  // namespace fuse_test
