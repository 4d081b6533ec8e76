// Reading the kernel's mount table.
#include <gtest/gtest.h>

#include "mounts/mount_entry.h"

namespace {

using mounts::MountEntry;
using mounts::parseMountinfo;

// The lines carry one, two and no optional fields before the "-", so the fields after it must be
// found by the separator and not by a fixed position.
TEST(Mountinfo, ParsesFieldsWithOptionalFieldsAndOctalEscapes) {
  // The octal escapes stand for bytes: \040 is 4 * 8 = 32, a space; \134 is 64 + 24 + 4 = 92, a
  // backslash; \011 is a tab and \012 a newline. The two spaces after the last "tmpfs" enclose an
  // empty source.
  const char* text =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n"
      "91 22 0:52 / /media/My\\040Disk\\134x ro,nosuid shared:7 master:2 - fuse.varnontfs "
      "1a2b3c4d-0000-0000-0000-000000000000 ro,user_id=0\n"
      "92 22 0:53 / /mnt/tab\\011nl\\012 rw - tmpfs  rw\n";
  auto entries = parseMountinfo(text);
  ASSERT_EQ(entries.size(), 3u);

  EXPECT_EQ(entries[0].mountId, 22);
  EXPECT_EQ(entries[0].parentId, 1);
  EXPECT_EQ(entries[0].device, "8:1");
  EXPECT_EQ(entries[0].mountPoint, "/");
  EXPECT_EQ(entries[0].fsType, "ext4");
  EXPECT_EQ(entries[0].source, "/dev/sda1");
  EXPECT_EQ(entries[0].superOptions, "rw,errors=remount-ro");
  EXPECT_FALSE(entries[0].readOnly());

  EXPECT_EQ(entries[1].mountPoint, "/media/My Disk\\x");
  EXPECT_EQ(entries[1].fsType, "fuse.varnontfs");
  EXPECT_EQ(entries[1].typeName(), "varnontfs");
  EXPECT_EQ(entries[1].source, "1a2b3c4d-0000-0000-0000-000000000000");
  EXPECT_TRUE(entries[1].readOnly());

  EXPECT_EQ(entries[2].mountPoint, "/mnt/tab\tnl\n");
  EXPECT_EQ(entries[2].source, "");  // an empty source keeps its place
  EXPECT_EQ(entries[2].superOptions, "rw");
}

// A malformed line is dropped by itself: the good one after four bad ones is still read.
TEST(Mountinfo, SkipsLinesWithoutEveryField) {
  const char* text =
      "\n"
      "x 1 8:1 / / rw - ext4 /dev/sda1 rw\n"      // id not a number
      "23 22 8:2 / /boot rw shared:1 ext4\n"       // no separator
      "24 22 8:3 / /data rw - ext4\n"              // no source
      "25 22 8:4 / /ok rw - xfs /dev/sdb1 rw";     // last line without newline
  auto entries = parseMountinfo(text);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].mountPoint, "/ok");
}

TEST(Mountinfo, EscapesThatAreNotThreeOctalDigitsStayAsWritten) {
  // In \08 the 8 is no octal digit, \1 is cut short by the next backslash, and \400 would be 4 *
  // 64 = 256, more than a byte holds.
  auto entries = parseMountinfo("1 0 0:1 / /a\\08\\1\\400 rw - tmpfs none rw\n");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].mountPoint, "/a\\08\\1\\400");
}

// The prefix goes only when a name follows the dot, so "fuse." and "fuseblk" stay whole.
TEST(MountEntry, TypeNames) {
  struct Case {
    const char* fsType;
    const char* typeName;
  } cases[] = {{"fuse.varnontfs", "varnontfs"}, {"fuseblk.varnontfs", "varnontfs"}, {"fuseblk", "fuseblk"},
               {"fuse.", "fuse."},             {"ntfs", "ntfs"},                   {"ntfs3", "ntfs3"}};
  for (const auto& c : cases) {
    MountEntry entry;
    entry.fsType = c.fsType;
    EXPECT_EQ(entry.typeName(), c.typeName) << c.fsType;
  }
}

// Either list is enough to make the mount read-only. "rop" and "errors=ro" contain the letters but
// are not the option itself.
TEST(MountEntry, ReadOnlyIsTheWholeOptionRoOfTheMountOrItsFileSystem) {
  struct Case {
    const char* options;
    const char* superOptions;
    bool readOnly;
  } cases[] = {{"ro", "", true},           {"ro,noatime", "rw", true}, {"nosuid,ro", "", true},
               {"rw", "", false},          {"rw,errors=ro", "", false}, {"nosuid,rop", "", false},
               {"rw", "ro,user_id=0", true}, {"rw", "rw,errors=ro", false}};
  for (const auto& c : cases) {
    MountEntry entry;
    entry.options = c.options;
    entry.superOptions = c.superOptions;
    EXPECT_EQ(entry.readOnly(), c.readOnly) << c.options << " / " << c.superOptions;
  }
}

// Both "a" and "b" are mounted on /m; the later line is the upper mount.
TEST(MountEntry, FindMountAtTakesTheTopOfStackedMounts) {
  auto entries = parseMountinfo(
      "1 0 0:1 / /m rw - tmpfs a rw\n"
      "2 1 0:2 / /m rw - tmpfs b rw\n"
      "3 1 0:3 / /m/x rw - tmpfs c rw\n");
  ASSERT_NE(mounts::findMountAt(entries, "/m"), nullptr);
  EXPECT_EQ(mounts::findMountAt(entries, "/m")->source, "b");
  // Mount points are compared as whole strings, so a trailing slash finds nothing.
  EXPECT_EQ(mounts::findMountAt(entries, "/m/"), nullptr);
}

}  // namespace
