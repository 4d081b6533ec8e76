// Namespace semantics that programs rely on, through the host's mounts: a
// file saved by renaming a new one over it never goes missing for a reader;
// a file open when its name goes (removed, or replaced by a rename) keeps
// working until its last close, and one still open when the host dies leaves
// nothing after the next writable mount; processes creating, writing and
// removing files side by side never see one of theirs vanish; a name longer
// than the volume takes is ENAMETOOLONG. Each runs over the in-memory
// namespace and the real engine; the real one's volume is checked after.
//
// VARNO_PARALLEL_OPS sets the files per process of the parallel test.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "host_mount.h"

namespace fuse_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOrphanPrefix = ".varnontfs-orphan-";

class NamespaceMount : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (!fuseAvailable()) GTEST_SKIP() << "no usable /dev/fuse here";
    if (GetParam() == Engine::real && !engineWrites())
      GTEST_SKIP() << "waiting for the engine's ntfs_enable_writes, ntfs_create and ntfs_write";
  }
  HostMount mountFresh(uint64_t megabytes = 64) {
    auto m = HostMount::fresh(megabytes);
    m.use(GetParam());
    EXPECT_TRUE(m.mount());
    return m;
  }
  bool real() const { return GetParam() == Engine::real; }
  // The real engine's volume after the unmount: clean for every checker, and
  // no orphan left in its root.
  void expectSound(HostMount& m) {
    if (!real()) return;
    EXPECT_EQ(checkVolume(m.image()), std::nullopt);
    const auto root = sh("ntfsls -a " + quote(m.image().string()));
    EXPECT_EQ(root.code, 0) << root.output;
    EXPECT_EQ(root.output.find(kOrphanPrefix), std::string::npos) << root.output;
  }
};

std::string contents(int fd, size_t size) {
  std::string out(size, '\0');
  const ssize_t got = pread(fd, out.data(), size, 0);
  out.resize(got < 0 ? 0 : size_t(got));
  return out;
}

bool writeFile(const fs::path& path, const std::string& text, bool sync) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
  if (sync) ok = ok && fsync(fd) == 0;
  return close(fd) == 0 && ok;
}

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename() != ".varnontfs-journal") out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// An editor's save (write a temporary file, fsync it, rename it over the
// file) while another process stats the file in a loop.
TEST_P(NamespaceMount, AFileSavedByRenameOverNeverGoesMissing) {
  auto m = mountFresh();
  const fs::path doc = m.mountPoint() / "doc.txt", temporary = m.mountPoint() / "doc.txt.tmp";
  ASSERT_TRUE(writeFile(doc, "version 0", false));
  const pid_t watcher = fork();
  if (watcher == 0) {
    // Stats until killed; exits 1 at the first miss.
    for (;;) {
      struct stat st {};
      if (stat(doc.c_str(), &st) != 0) {
        fprintf(stderr, "watcher: %s\n", strerror(errno));
        _exit(1);
      }
    }
  }
  constexpr int kSaves = 150;
  for (int i = 1; i <= kSaves; ++i) {
    ASSERT_TRUE(writeFile(temporary, "version " + std::to_string(i), i % 10 == 0)) << i;
    ASSERT_EQ(rename(temporary.c_str(), doc.c_str()), 0) << i << ": " << std::strerror(errno);
  }
  int status = 0;
  const bool stillWatching = waitpid(watcher, &status, WNOHANG) == 0;
  kill(watcher, SIGKILL);
  waitpid(watcher, &status, 0);
  EXPECT_TRUE(stillWatching) << "the watcher saw the file missing";
  const int fd = open(doc.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(contents(fd, 64), "version " + std::to_string(kSaves));
  close(fd);
  EXPECT_EQ(names(m.mountPoint()), std::vector<std::string>{"doc.txt"});
  EXPECT_EQ(m.unmount(), 0);
  expectSound(m);
}

// open, unlink, then pread, pwrite and fstat on the descriptor; and a file
// that a rename replaces (os.replace) while open. Once the last close lets
// the kernel forget them, both are gone.
TEST_P(NamespaceMount, AnOpenFileOutlivesItsNameUntilItsLastClose) {
  auto m = mountFresh();
  const fs::path mnt = m.mountPoint();
  const int removed = open((mnt / "removed").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(removed, 0);
  ASSERT_EQ(write(removed, "hello", 5), 5);
  const int second = open((mnt / "removed").c_str(), O_RDONLY);
  ASSERT_GE(second, 0);
  ASSERT_EQ(unlink((mnt / "removed").c_str()), 0);
  EXPECT_EQ(access((mnt / "removed").c_str(), F_OK), -1);
  EXPECT_EQ(contents(removed, 64), "hello");
  ASSERT_EQ(pwrite(removed, "J", 1, 0), 1) << std::strerror(errno);
  ASSERT_EQ(pwrite(removed, " world", 6, 5), 6) << std::strerror(errno);
  struct stat st {};
  ASSERT_EQ(fstat(removed, &st), 0) << std::strerror(errno);
  EXPECT_EQ(st.st_size, 11);
  EXPECT_EQ(st.st_nlink, 0u);
  EXPECT_EQ(contents(second, 64), "Jello world");

  ASSERT_TRUE(writeFile(mnt / "replaced", "old contents", false));
  const int old = open((mnt / "replaced").c_str(), O_RDONLY);
  ASSERT_GE(old, 0);
  // What os.replace does.
  ASSERT_TRUE(writeFile(mnt / "new", "new contents", false));
  ASSERT_EQ(rename((mnt / "new").c_str(), (mnt / "replaced").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(contents(old, 64), "old contents");
  ASSERT_EQ(fstat(old, &st), 0) << std::strerror(errno);
  EXPECT_EQ(st.st_size, 12);
  const int now = open((mnt / "replaced").c_str(), O_RDONLY);
  ASSERT_GE(now, 0);
  EXPECT_EQ(contents(now, 64), "new contents");
  close(now);
  EXPECT_EQ(names(mnt), std::vector<std::string>{"replaced"});

  close(second);
  EXPECT_EQ(contents(removed, 64), "Jello world");  // one descriptor left
  close(removed);
  close(old);
  EXPECT_EQ(names(mnt), std::vector<std::string>{"replaced"});
  EXPECT_EQ(m.unmount(), 0);
  expectSound(m);
}

TEST_P(NamespaceMount, AHostKilledWithAnOpenRemovedFileLeavesNothingAfterTheNextMount) {
  if (!real()) GTEST_SKIP() << "the in-memory namespace dies with the host";
  auto m = mountFresh();
  const fs::path mnt = m.mountPoint();
  const int fd = open((mnt / "open").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "kept until the crash", 20), 20);
  ASSERT_TRUE(writeFile(mnt / "target", "replaced while open", false));
  const int old = open((mnt / "target").c_str(), O_RDONLY);
  ASSERT_GE(old, 0);
  ASSERT_TRUE(writeFile(mnt / "source", "the new target", false));
  ASSERT_EQ(unlink((mnt / "open").c_str()), 0);
  ASSERT_EQ(rename((mnt / "source").c_str(), (mnt / "target").c_str()), 0);
  ASSERT_EQ(fsync(fd), 0);  // the orphans are on the device
  m.kill();
  close(fd);
  close(old);
  ASSERT_TRUE(m.mount());
  EXPECT_NE(m.log().find("removed 2 orphaned items"), std::string::npos) << m.log();
  EXPECT_EQ(names(mnt), std::vector<std::string>{"target"});
  EXPECT_EQ(m.unmount(), 0);
  expectSound(m);
}

// Processes creating, writing, reading back and removing their own files in
// one directory at once, so records freed by one are soon another's.
TEST_P(NamespaceMount, ParallelCreatesWritesAndRemovesNeverFail) {
  auto m = mountFresh(128);
  const fs::path dir = m.mountPoint() / "shared";
  ASSERT_TRUE(fs::create_directory(dir));
  const char* knob = std::getenv("VARNO_PARALLEL_OPS");
  const int files = knob ? std::atoi(knob) : 150;
  constexpr int kProcesses = 4;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = fork();
    if (child == 0) {
      std::mt19937 random(unsigned(p) + 1);
      int failures = 0;
      for (int n = 0; n < files; ++n) {
        const fs::path file = dir / ("p" + std::to_string(p) + "-" + std::to_string(n));
        const std::string data(1 + random() % 9000, char('a' + n % 26));
        const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
        if (fd < 0) {
          ++failures;
          continue;
        }
        if (write(fd, data.data(), data.size()) != ssize_t(data.size())) ++failures;
        if (contents(fd, data.size() + 1) != data) ++failures;
        if (close(fd) != 0) ++failures;
        if (unlink(file.c_str()) != 0) ++failures;
      }
      _exit(failures > 100 ? 100 : failures);
    }
    children.push_back(child);
  }
  int failures = 0;
  for (const pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    failures += WIFEXITED(status) ? WEXITSTATUS(status) : 1000;
  }
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_EQ(m.unmount(), 0);
  expectSound(m);
}

TEST_P(NamespaceMount, NamesLongerThanTheVolumeTakesAreTooLong) {
  auto m = mountFresh();
  const fs::path mnt = m.mountPoint();
  const std::string longest(255, 'n'), tooLong(256, 'n');
  ASSERT_TRUE(writeFile(mnt / "file", "x", false));
  EXPECT_EQ(open((mnt / tooLong).c_str(), O_WRONLY | O_CREAT, 0644), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_EQ(mkdir((mnt / tooLong).c_str(), 0755), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_EQ(rename((mnt / "file").c_str(), (mnt / tooLong).c_str()), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  struct stat st {};
  EXPECT_EQ(stat((mnt / tooLong).c_str(), &st), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  const auto moved = sh("mv " + quote((mnt / "file").string()) + " " + quote((mnt / tooLong).string()));
  EXPECT_NE(moved.code, 0);
  EXPECT_NE(moved.output.find("File name too long"), std::string::npos) << moved.output;
  ASSERT_EQ(rename((mnt / "file").c_str(), (mnt / longest).c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(names(mnt), std::vector<std::string>{longest});
  EXPECT_EQ(m.unmount(), 0);
  expectSound(m);
}

INSTANTIATE_TEST_SUITE_P(Engines, NamespaceMount, ::testing::Values(Engine::fake, Engine::real),
                         [](const auto& info) { return engineName(info.param); });

}  // namespace
}  // namespace fuse_test
