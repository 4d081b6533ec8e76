// Room in file records through the host's mounts, over the real engine:
// - the changes of extension_records_changes.h on the volume ntfs-3g made
//   with attributes in extension records, made with rename(2), unlink(2),
//   rmdir(2), open/write/truncate and setxattr/removexattr; after each
//   session our check, ntfsfix, ntfs-3g, libfsntfs and sleuthkit agree with
//   the expected tree;
// - one file with many extended attributes of 64 KiB each, set, listed, read
//   back and removed (VARNO_XATTR_COUNT, default 40; 300 for the full run);
// - rsync -aX of a tree whose files and directories hold more extended
//   attributes than one record holds, in and out again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "extension_records_changes.h"
#include "foundation/temporary_directory.h"
#include "host_mount.h"
#include "peer_check.h"

namespace fuse_test {
namespace {

namespace fs = std::filesystem;
namespace er = ntfs_test::extension_records;

std::string failure(const std::string& what) { return what + ": " + std::strerror(errno); }

// The extended attributes the many-attributes test sets.
size_t xattrCount() {
  const char* value = std::getenv("VARNO_XATTR_COUNT");
  return value ? size_t(std::strtoul(value, nullptr, 10)) : 40;
}

// Who makes the changes: our host, or ntfs-3g (which shows that what the
// test expects is what the peers read, and that our check takes the layout
// ntfs-3g leaves).
enum class Writer { host, ntfs3g };

// The volume's special items changed through the mount by POSIX calls.
class ExtensionRecordsMount : public ::testing::TestWithParam<Writer> {
 protected:
  void SetUp() override {
    REQUIRE_FUSE();
    if (GetParam() == Writer::host) REQUIRE_ENGINE_WRITES();
    if (!fs::exists(fixtureImage(er::kVolume))) {
      if (underCI()) FAIL() << "fixture missing: extension-records.img";
      GTEST_SKIP() << "fixture missing: extension-records.img";
    }
    for (const char* tool : {"ntfsfix", "fls", "fsntfsinfo"}) REQUIRE_TOOL(tool);
  }

 public:
  ntfs_test::ExpectedTree& want() { return want_; }
  fs::path at(const std::string& path) const { return mountPoint() / path; }

  void create_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    if (HasFailure()) return;  // the first refusal is the one to read
    const int fd = ::open(at(path).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << failure("create " + path);
    const ssize_t wrote = bytes.empty() ? 0 : ::write(fd, bytes.data(), bytes.size());
    EXPECT_EQ(wrote, ssize_t(bytes.size())) << failure("write " + path);
    EXPECT_EQ(::close(fd), 0) << failure("close " + path);
    want_.add_file(path, bytes);
  }
  void append(const std::string& path, const std::vector<uint8_t>& bytes) {
    if (HasFailure()) return;
    const int fd = ::open(at(path).c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0) << failure("open " + path);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size())) << failure("append to " + path);
    EXPECT_EQ(::close(fd), 0) << failure("close " + path);
    want_.set_contents(path, contents(path));
  }
  void truncate(const std::string& path, uint64_t size) {
    if (HasFailure()) return;
    EXPECT_EQ(::truncate(at(path).c_str(), off_t(size)), 0) << failure("truncate " + path);
    const auto now = contents(path);
    EXPECT_EQ(now.size(), size) << path;
    want_.set_contents(path, now);
  }
  void set_stream(const std::string& path, const std::string& name, const std::vector<uint8_t>& bytes) {
    if (HasFailure()) return;
    EXPECT_EQ(::setxattr(at(path).c_str(), ("user." + name).c_str(), bytes.data(), bytes.size(), 0), 0)
        << failure("setxattr " + name + " on " + path);
    want_.set_stream(path, name, bytes);
  }
  void remove_stream(const std::string& path, const std::string& name) {
    if (HasFailure()) return;
    EXPECT_EQ(::removexattr(at(path).c_str(), ("user." + name).c_str()), 0)
        << failure("removexattr " + name + " on " + path);
    want_.remove_stream(path, name);
  }
  void rename(const std::string& from, const std::string& to) {
    if (HasFailure()) return;
    EXPECT_EQ(::rename(at(from).c_str(), at(to).c_str()), 0) << failure("rename " + from + " to " + to);
    want_.rename(from, to);
  }
  void remove(const std::string& path) {
    if (HasFailure()) return;
    const bool directory = want_.find(path)->kind == "dir";
    EXPECT_EQ(directory ? ::rmdir(at(path).c_str()) : ::unlink(at(path).c_str()), 0) << failure("remove " + path);
    want_.remove(path);
  }

 protected:
  std::vector<uint8_t> contents(const std::string& path) const {
    std::ifstream in(at(path), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  fs::path mountPoint() const { return mount_ ? mount_->mountPoint() : work_.path() / "ntfs-3g"; }
  std::string log() const { return mount_ ? mount_->log() : ""; }

  void mountSession() {
    if (GetParam() == Writer::ntfs3g) {
      fs::create_directories(mountPoint());
      auto m = sh("ntfs-3g -o streams_interface=xattr,posix_nlink " + quote(image_.string()) + " " +
                  quote(mountPoint().string()));
      ASSERT_EQ(m.code, 0) << m.output;
      peerMounted_ = true;
      return;
    }
    mount_.emplace(HostMount::of(image_));
    ASSERT_TRUE(mount_->mount());
  }
  void unmount() {
    if (peerMounted_) {
      auto u = sh("fusermount3 -u " + quote(mountPoint().string()));
      peerMounted_ = u.code != 0;
      ASSERT_EQ(u.code, 0) << u.output;
    } else if (mount_) {
      ASSERT_EQ(mount_->unmount(), 0) << mount_->log();
      mount_.reset();
    }
  }
  void TearDown() override { unmount(); }

  // Unmounts; every reader agrees with the expected tree (with the
  // attribute lists of the items at `examine`).
  void check(const std::vector<std::string>& examine) {
    unmount();
    if (HasFailure()) return;
    EXPECT_EQ(checkVolume(image_), std::nullopt);
    auto lists = ntfs_test::attribute_lists(image_.string(), examine);
    ASSERT_TRUE(lists) << lists.error().text();
    EXPECT_EQ(ntfs_test::peers_differ(image_.string(), want_, want_.changed(), *lists), "");
  }

  foundation::TemporaryDirectory work_{"varno-extension-records"};
  fs::path image_ = work_.path() / "extension-records.img";
  std::optional<HostMount> mount_;
  bool peerMounted_ = false;
  ntfs_test::ExpectedTree want_{ntfs_test::load_manifest(er::kVolume)};
};

TEST_P(ExtensionRecordsMount, EveryChangeOnEverySpecialItemThenEveryReaderAgrees) {
  fs::copy_file(fixtureImage(er::kVolume), image_);
  mountSession();
  ASSERT_FALSE(HasFailure());
  er::change_every_special_item(*this);
  ASSERT_FALSE(HasFailure()) << log();
  check(er::kChanged);
  if (HasFailure()) return;

  mountSession();
  ASSERT_FALSE(HasFailure());
  er::remove_every_special_item(*this);
  ASSERT_FALSE(HasFailure()) << log();
  check({});
}

INSTANTIATE_TEST_SUITE_P(Writers, ExtensionRecordsMount, ::testing::Values(Writer::host, Writer::ntfs3g),
                         [](const auto& info) { return info.param == Writer::host ? "host" : "ntfs3g"; });

// A value of 64 KiB that differs from every other one.
std::vector<char> value(size_t i) {
  std::vector<char> out(65536);
  for (size_t k = 0; k < out.size(); ++k) out[k] = char((k * 2654435761u >> 13) + i * 7 + k / 4096);
  std::memcpy(out.data(), &i, sizeof i);
  return out;
}

// The names listxattr gives, in no particular order.
std::set<std::string> listed(const fs::path& p) {
  std::vector<char> names(size_t(std::max<ssize_t>(1, ::listxattr(p.c_str(), nullptr, 0))));
  const ssize_t n = ::listxattr(p.c_str(), names.data(), names.size());
  if (n < 0) return {failure("listxattr")};
  std::set<std::string> out;
  for (ssize_t at = 0; at < n; at += ssize_t(std::strlen(names.data() + at)) + 1) out.insert(names.data() + at);
  return out;
}

// Each attribute from `first` on in steps of `step` reads back as set at
// `file`; the others are missing.
void expectValues(const fs::path& file, size_t count, size_t first, size_t step) {
  std::vector<char> got(65536);
  for (size_t i = 0; i < count; ++i) {
    const std::string name = "user.attribute-" + std::to_string(i);
    const ssize_t n = ::getxattr(file.c_str(), name.c_str(), got.data(), got.size());
    if (i < first || (i - first) % step != 0) {
      EXPECT_EQ(n, -1) << file << " " << name;
      continue;
    }
    EXPECT_EQ(n, ssize_t(got.size())) << failure(file.string() + " " + name);
    EXPECT_EQ(got, value(i)) << file << " " << name;
  }
}

TEST(ManyExtendedAttributes, LargeValuesSetListedReadBackAndRemoved) {
  REQUIRE_FUSE();
  REQUIRE_ENGINE_WRITES();
  const size_t count = xattrCount();
  auto m = HostMount::fresh(64 + count * 80 / 1024);
  ASSERT_TRUE(m.mount());
  const fs::path file = m.mountPoint() / "attributes.bin";
  std::ofstream(file) << "contents";
  std::set<std::string> names;
  for (size_t i = 0; i < count; ++i) {
    const std::string name = "user.attribute-" + std::to_string(i);
    const auto v = value(i);
    ASSERT_EQ(::setxattr(file.c_str(), name.c_str(), v.data(), v.size(), XATTR_CREATE), 0) << failure(name) << m.log();
    names.insert(name);
  }
  EXPECT_EQ(listed(file), names);
  expectValues(file, count, 0, 1);
  // Every other one goes; the rest read back, after a remount and in ntfs-3g too.
  names.clear();
  for (size_t i = 0; i < count; ++i) {
    const std::string name = "user.attribute-" + std::to_string(i);
    if (i % 2 == 0)
      EXPECT_EQ(::removexattr(file.c_str(), name.c_str()), 0) << failure(name);
    else
      names.insert(name);
  }
  EXPECT_EQ(listed(file), names);
  expectValues(file, count, 1, 2);
  ASSERT_EQ(m.unmount(), 0) << m.log();
  EXPECT_EQ(checkVolume(m.image()), std::nullopt);
  {
    foundation::TemporaryDirectory peer("varno-ntfs3g");
    const std::string at = quote(peer.path().string());
    ASSERT_EQ(sh("ntfs-3g -o ro,streams_interface=xattr " + quote(m.image().string()) + " " + at).code, 0);
    expectValues(peer.path() / "attributes.bin", count, 1, 2);
    sh("fusermount3 -u " + at);
  }
  ASSERT_TRUE(m.mount());
  EXPECT_EQ(listed(file), names);
  expectValues(file, count, 1, 2);
  for (size_t i = 1; i < count; i += 2)
    EXPECT_EQ(::removexattr(file.c_str(), ("user.attribute-" + std::to_string(i)).c_str()), 0) << failure("remove");
  EXPECT_EQ(listed(file), std::set<std::string>{});
  ASSERT_EQ(m.unmount(), 0) << m.log();
  EXPECT_EQ(checkVolume(m.image()), std::nullopt);
}

// The user.* attributes of every item below a directory, by relative path.
std::string attributeDump(const fs::path& dir) {
  return sh("cd " + quote(dir.string()) +
            " && find . -print0 | sort -z | xargs -0 getfattr -h -d -e hex -m '^user\\.' --absolute-names 2>&1")
      .output;
}

TEST(CrowdedAttributes, RsyncRoundTripsATreeOfManyExtendedAttributes) {
  REQUIRE_FUSE();
  REQUIRE_ENGINE_WRITES();
  REQUIRE_TOOL("rsync");
  REQUIRE_TOOL("getfattr");
  foundation::TemporaryDirectory work("varno-crowded");
  const fs::path source = work.path() / "source";
  const std::string src = quote(source.string());
  // More than one record holds, within the 4 KiB ext4 gives a file's
  // attributes: 30 values of 90 bytes on a file, 3 of 1,000 on another, 60
  // on a directory, 20 on a Korean name as long as Linux takes (255 bytes).
  const std::string longName(std::string("가나다라마바사아자차카타파하") + std::string(255 - 14 * 3, 'k'));
  auto made = sh("mkdir -p " + src + "/dir/sub && cd " + src +
                 " && echo small > small && head -c 200000 /dev/urandom > kib && echo long > " + quote(longName) +
                 " && for i in $(seq 30); do setfattr -n user.small-$i -v value-$i-$(printf %080d $i) small || exit 1; done"
                 " && for i in $(seq 3); do setfattr -n user.kib-$i -v 0x$(head -c 1000 /dev/urandom | od -An -v -tx1 | tr -d ' \\n') kib || exit 1; done"
                 " && for i in $(seq 60); do setfattr -n user.dir-$i -v d$i dir || exit 1; done"
                 " && for i in $(seq 20); do setfattr -n user.long-$i -v 0x00ff$(printf %02d $i) " + quote(longName) + " || exit 1; done");
  if (made.code != 0 && made.output.find("not supported") != std::string::npos)
    GTEST_SKIP() << "no user extended attributes in the scratch directory: " << made.output;
  ASSERT_EQ(made.code, 0) << made.output;
  auto m = HostMount::fresh(128);
  ASSERT_TRUE(m.mount());
  const std::string mnt = quote(m.mountPoint().string());
  auto in = sh("rsync -aX " + src + "/ " + mnt + "/copy/");
  ASSERT_EQ(in.code, 0) << in.output << m.log();
  const std::string expected = attributeDump(source);
  EXPECT_NE(expected.find("user.small-30"), std::string::npos);
  EXPECT_EQ(sh("diff -r " + src + " " + mnt + "/copy").code, 0);
  EXPECT_EQ(attributeDump(m.mountPoint() / "copy"), expected);
  // Again: nothing differs, so nothing to change.
  auto again = sh("rsync -aXi " + src + "/ " + mnt + "/copy/");
  EXPECT_EQ(again.code, 0) << again.output;
  const std::string out = quote((work.path() / "out").string());
  auto back = sh("rsync -aX " + mnt + "/copy/ " + out + "/");
  EXPECT_EQ(back.code, 0) << back.output;
  EXPECT_EQ(sh("diff -r " + src + " " + out).code, 0);
  EXPECT_EQ(attributeDump(work.path() / "out"), expected);
  ASSERT_EQ(m.unmount(), 0) << m.log();
  EXPECT_EQ(checkVolume(m.image()), std::nullopt);

  // ntfs-3g shows the same attributes.
  foundation::TemporaryDirectory peer("varno-ntfs3g");
  const std::string at = quote(peer.path().string());
  ASSERT_EQ(sh("ntfs-3g -o ro,streams_interface=xattr " + quote(m.image().string()) + " " + at).code, 0);
  const std::string shown = attributeDump(peer.path() / "copy");
  sh("fusermount3 -u " + at);
  EXPECT_EQ(shown, expected);
}

}  // namespace
}  // namespace fuse_test
