// One writer per volume: while the host serves a source writable, a second
// mount of it, writable or read-only, is refused with a message that says
// so, on an image file and on a loop device (where ntfs-3g holding the
// device refuses ours too); the first mount's writes come out whole; a
// remount right after an unmount waits for the host that is finishing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "foundation/temporary_directory.h"
#include "host_mount.h"

namespace fuse_test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInUse = "in use by another mount or program";

// Second hosts on the source, writable and read-only (started together: each
// waits a moment for a host that may be finishing), must end without
// mounting, saying why.
void expectRefused(const fs::path& source) {
  const std::vector<std::vector<std::string>> attempts = {{"--allow-writing"}, {"-o", "ro"}};
  std::vector<HostMount> hosts;
  std::vector<std::future<bool>> mounted;
  for (size_t i = 0; i < attempts.size(); ++i) hosts.push_back(HostMount::of(source));
  for (size_t i = 0; i < attempts.size(); ++i)
    mounted.push_back(std::async(std::launch::async, [&, i] { return bool(hosts[i].mount(attempts[i])); }));
  for (size_t i = 0; i < attempts.size(); ++i) {
    SCOPED_TRACE(attempts[i].back());
    EXPECT_FALSE(mounted[i].get());
    EXPECT_FALSE(hosts[i].mounted());
    EXPECT_NE(hosts[i].log().find(kInUse), std::string::npos) << hosts[i].log();
  }
}

void writeFiles(const fs::path& dir, int count) {
  for (int i = 0; i < count; ++i) std::ofstream(dir / ("file-" + std::to_string(i) + ".txt")) << "contents " << i;
}

TEST(OneWriter, SecondMountOfAnImageIsRefused) {
  REQUIRE_FUSE();
  REQUIRE_ENGINE_WRITES();
  auto first = HostMount::fresh(64);
  ASSERT_TRUE(first.mount());
  expectRefused(first.image());
  writeFiles(first.mountPoint(), 50);
  ASSERT_EQ(first.unmount(), 0);
  EXPECT_EQ(checkVolume(first.image()), std::nullopt);

  // Once the first has gone, the volume mounts again, and two readers share it.
  auto reader = HostMount::of(first.image());
  ASSERT_TRUE(reader.mount({"-o", "ro"}));
  auto another = HostMount::of(first.image());
  ASSERT_TRUE(another.mount({"-o", "ro"}));
  EXPECT_TRUE(fs::exists(another.mountPoint() / "file-49.txt"));
  auto writer = HostMount::of(first.image());
  EXPECT_FALSE(writer.mount());
  EXPECT_NE(writer.log().find(kInUse), std::string::npos) << writer.log();
}

// The kernel lets a mount go before its host has written the clean mark: a
// mount right after the unmount waits for that host instead of failing.
TEST(OneWriter, RemountRightAfterAnUnmountWaitsForTheFinishingHost) {
  REQUIRE_FUSE();
  REQUIRE_ENGINE_WRITES();
  auto first = HostMount::fresh(64);
  ASSERT_TRUE(first.mount());
  writeFiles(first.mountPoint(), 50);
  ASSERT_EQ(sh("fusermount3 -u " + quote(first.mountPoint().string())).code, 0);
  auto again = HostMount::of(first.image());
  ASSERT_TRUE(again.mount());
  EXPECT_TRUE(fs::exists(again.mountPoint() / "file-49.txt"));
  EXPECT_EQ(first.unmount(), 0);
  ASSERT_EQ(again.unmount(), 0);
  EXPECT_EQ(checkVolume(first.image()), std::nullopt);
}

// The loop device's node, detached again at the end.
class LoopDevice {
 public:
  explicit LoopDevice(const fs::path& image) {
    auto attached = sh("losetup -f --show " + quote(image.string()));
    if (attached.code == 0) path_ = attached.output.substr(0, attached.output.find('\n'));
  }
  ~LoopDevice() {
    if (!path_.empty()) sh("losetup -d " + quote(path_));
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(OneWriter, LoopDeviceHeldByUsOrByNtfs3gIsRefused) {
  REQUIRE_FUSE();
  REQUIRE_ENGINE_WRITES();
  REQUIRE_TOOL("ntfs-3g");
  if (geteuid() != 0 || !haveTool("losetup")) GTEST_SKIP() << "loop devices need root and losetup";
  auto image = HostMount::fresh(64);
  LoopDevice loop(image.image());
  if (loop.path().empty()) GTEST_SKIP() << "no loop device could be attached here";

  {
    auto ours = HostMount::of(loop.path());
    ASSERT_TRUE(ours.mount());
    expectRefused(loop.path());
    writeFiles(ours.mountPoint(), 20);
    ASSERT_EQ(ours.unmount(), 0);
  }

  foundation::TemporaryDirectory peer("varno-ntfs3g");
  const std::string at = quote(peer.path().string());
  ASSERT_EQ(sh("ntfs-3g " + quote(loop.path()) + " " + at).code, 0);
  expectRefused(loop.path());
  const auto listed = sh("ls " + at + " | wc -l");
  sh("fusermount3 -u " + at);
  EXPECT_EQ(listed.output, "20\n");
  EXPECT_EQ(checkVolume(image.image()), std::nullopt);
}

}  // namespace
}  // namespace fuse_test
