// Mounting the test volumes read-only through the host: the tree, contents
// and named streams read as ntfs-3g reads them, the mount's type, source and
// flags as the application finds them, and writes refused.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <fstream>
#include <sstream>

#include "foundation/temporary_directory.h"
#include "host_mount.h"
#include "mount_record.h"
#include "diskarb/host_backend.h"
#include "mounts/mount_entry.h"
#include "mounts/system_mount_table.h"

namespace fuse_test {
namespace {

// Reads the kernel's table afresh on each call, so a result shows the mounts of that moment. The
// path must match exactly; the first matching entry wins, and no match gives nullopt.
std::optional<mounts::MountEntry> entryAt(const std::filesystem::path& point) {
  std::ifstream in("/proc/self/mountinfo");
  std::stringstream text;
  text << in.rdbuf();
  for (const auto& e : mounts::parseMountinfo(text.str()))
    if (e.mountPoint == point.string()) return e;
  return std::nullopt;
}

TEST(ReadOnlyMount, ReadsWhatNtfs3gReads) {
  REQUIRE_FUSE();
  REQUIRE_TOOL("ntfs-3g");
  auto m = HostMount::ofFixture("populated");
  ASSERT_TRUE(m.mount({}));
  auto entry = entryAt(m.mountPoint());
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->fsType, "fuse.varnontfs");
  EXPECT_EQ(entry->typeName(), "varnontfs");
  EXPECT_TRUE(entry->readOnly());
  EXPECT_EQ(fusehost::deviceOfMount(*entry), std::nullopt) << "the record lives in the host's runtime directory";
  // The same entry now yields its image path, so the lookup takes the directory from the
  // environment at the time of the call. The variable is process-wide and is cleared again for the
  // tests that follow.
  setenv(fusehost::kRuntimeEnvironment, m.runtime().c_str(), 1);
  EXPECT_EQ(fusehost::deviceOfMount(*entry), m.image().string());
  unsetenv(fusehost::kRuntimeEnvironment);

  struct statvfs fs {};
  ASSERT_EQ(statvfs(m.mountPoint().c_str(), &fs), 0);
  EXPECT_EQ(fs.f_frsize, 4096u);
  EXPECT_TRUE(fs.f_flag & ST_RDONLY);

  foundation::TemporaryDirectory peer("varno-ntfs3g");
  const std::string ours = quote(m.mountPoint().string()), theirs = quote(peer.path().string());
  // Both drivers hold the same image at once, so this one mounts read-only as well.
  ASSERT_EQ(sh("ntfs-3g -o ro,streams_interface=xattr " + quote(m.image().string()) + " " + theirs).code, 0);
  // Contents and names, then the named streams as user.* attributes (which
  // ntfs-3g names with U+F03A where the module shows ':'). Links are each
  // driver's own reading of reparse points and are left out.
  auto diff = sh("diff -r --no-dereference -x links " + ours + " " + theirs);
  // NUL separators keep odd file names whole, and sorting gives both trees one order. Paths start
  // at the current directory, so the two mount points don't show up as differences; 2>&1 makes
  // error messages part of the comparison.
  const std::string dump = "find . -path ./links -prune -o -print0 | sort -z | xargs -0 getfattr -h -d -m '^user\\.' --absolute-names 2>&1";
  // Only the ntfs-3g side is rewritten: U+F03A is the bytes EF 80 BA in UTF-8, which sed turns
  // into ':'.
  auto attrs = sh("diff <(cd " + ours + " && " + dump + ") <(cd " + theirs + " && " + dump +
                  " | sed 's/\\xef\\x80\\xba/:/g')");
  // Unmounted before the results are judged, and before the temporary directory under it is
  // removed.
  sh("fusermount3 -u " + theirs);
  EXPECT_EQ(diff.code, 0) << diff.output.substr(0, 4000);
  EXPECT_EQ(attrs.code, 0) << attrs.output.substr(0, 4000);

  // The exit code is that of mkdir, the last command; the message may come from any of the three.
  auto refused = sh("touch " + ours + "/new-file; echo x > " + ours + "/plain/hello.txt; mkdir " + ours + "/d");
  EXPECT_NE(refused.code, 0);
  EXPECT_NE(refused.output.find("Read-only file system"), std::string::npos) << refused.output;
  EXPECT_EQ(m.unmount(), 0);
  EXPECT_FALSE(m.mounted());
  EXPECT_EQ(checkVolume(m.image()), std::nullopt);
}

// Runs the host binary directly: the shell command returns only because the host goes on in the
// background, and the mount must be usable by then, with no waiting here.
TEST(ReadOnlyMount, TheHostReturnsOnceMountedAndStopsAtUnmount) {
  REQUIRE_FUSE();
  auto m = HostMount::ofFixture("populated");
  // In the background, as DiskArbitration's backend runs it.
  auto started = sh("VARNO_GROUP_CONTAINERS=" + quote(m.container().string()) + " VARNO_FUSE_RUNTIME=" +
                    quote(m.runtime().string()) + " " VARNO_FUSE_HOST " " + quote(m.image().string()) + " " +
                    quote(m.mountPoint().string()));
  ASSERT_EQ(started.code, 0) << started.output;
  EXPECT_NE(started.output.find("read-only"), std::string::npos) << started.output;
  EXPECT_TRUE(m.mounted());
  EXPECT_TRUE(std::filesystem::exists(m.mountPoint() / "plain/hello.txt"));

  // The application remounts it through DiskArbitration's backend.
  setenv("VARNO_GROUP_CONTAINERS", m.container().c_str(), 1);
  // Must be the directory given to the host above, since its record there links the mount to the
  // image.
  setenv(fusehost::kRuntimeEnvironment, m.runtime().c_str(), 1);
  mounts::SystemMountTable table;
  diskarb::HostBackend backend(table, fusehost::diskArbitrationConfiguration(VARNO_FUSE_HOST));
  auto disk = backend.diskForVolumePath(m.mountPoint().string());
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->device, m.image().string());
  // The description is fetched while mounted and used again for the mount below, when the table no
  // longer lists the volume.
  EXPECT_EQ(backend.unmount(*disk), diskarb::kDAReturnSuccess);
  EXPECT_FALSE(m.mounted());
  EXPECT_EQ(backend.mount(*disk), diskarb::kDAReturnSuccess);
  EXPECT_TRUE(m.mounted());
  unsetenv("VARNO_GROUP_CONTAINERS");
  unsetenv(fusehost::kRuntimeEnvironment);

  ASSERT_EQ(sh("fusermount3 -u " + quote(m.mountPoint().string())).code, 0);
  EXPECT_FALSE(m.mounted());

  // A sparse file of 1 MiB reads as zeros, so no NTFS boot sector is found.
  auto notNtfs = sh("truncate -s 1M " + quote(m.image().string() + ".zero") + "; " VARNO_FUSE_HOST " " +
                    quote(m.image().string() + ".zero") + " " + quote(m.mountPoint().string()));
  EXPECT_EQ(notNtfs.code, 1);
  EXPECT_NE(notNtfs.output.find("not an NTFS volume"), std::string::npos) << notNtfs.output;
  // A lone argument lacks the mount point: code 2 marks wrong usage, apart from 1 for a volume
  // that is refused.
  EXPECT_EQ(sh(VARNO_FUSE_HOST " onlyone").code, 2);
}

}  // namespace
}  // namespace fuse_test
