// What the kernel keeps of a mount (names, attributes, listings with
// attributes) never shows a state the volume has left. The volume finds a
// name under any case or normal form, the kernel byte for byte: each case
// makes the kernel keep some spellings of names, changes the names through
// another spelling, and expects every spelling to show the new state at
// once, through stat and through reading. A change the volume makes beside
// the kernel's request (a hidden name in the root) shows too. Runs over the
// in-memory namespace and the real engine.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "host_mount.h"

namespace fuse_test {
namespace {

namespace fs = std::filesystem;

// A path and what it holds after the change: a file's text, or nothing.
struct Expected {
  std::string path;
  std::optional<std::string> text;
};

struct Case {
  const char* name;
  // Shell commands run in the case's own directory.
  std::string setup;
  // Paths stat'ed (and ls -l'ed where they are directories) before the
  // change, so that the kernel keeps them.
  std::vector<std::string> primed;
  std::string change;
  std::vector<Expected> after;
};

const std::string kNfd = "cafe\xCC\x81", kNfc = "caf\xC3\xA9";

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"removed through another case", "echo doc > Doc", {"doc", "DOC", "Doc"}, "rm dOC",
       {{"doc", std::nullopt}, {"DOC", std::nullopt}, {"Doc", std::nullopt}}},
      {"renamed through another case", "echo doc > Doc", {"doc", "DOC"}, "mv dOc moved",
       {{"doc", std::nullopt}, {"DOC", std::nullopt}, {"moved", "doc\n"}}},
      {"renamed over a name kept in another case", "echo new > x; echo old > Y", {"y", "Y", "x"}, "mv x y",
       {{"Y", "new\n"}, {"y", "new\n"}, {"x", std::nullopt}}},
      {"renamed over through another case", "echo new > x; echo old > Y", {"y", "Y", "x"}, "mv X y",
       {{"Y", "new\n"}, {"y", "new\n"}, {"x", std::nullopt}, {"X", std::nullopt}}},
      {"directory removed through another case", "mkdir Dir", {"dir", "DIR", "Dir"}, "rmdir dIR",
       {{"dir/f", std::nullopt}, {"DIR/f", std::nullopt}}},
      {"directory renamed, its names kept under other cases",
       "mkdir Dir && echo f > Dir/f",
       {"dir", "DIR", "dir/f", "DIR/F"},
       "mv dIr Other",
       {{"dir/f", std::nullopt}, {"DIR/F", std::nullopt}, {"Other/f", "f\n"}, {"other/F", "f\n"}}},
      {"created after a miss under another case", "", {"New", "NEW"}, "echo made > new",
       {{"New", "made\n"}, {"NEW", "made\n"}, {"new", "made\n"}}},
      {"listed with attributes, then renamed through another case", "echo f > File; mkdir Sub; echo s > Sub/In",
       {".", "Sub"}, "mv file Gone; mv sub/in sub/Out",
       {{"File", std::nullopt}, {"Gone", "f\n"}, {"Sub/In", std::nullopt}, {"Sub/Out", "s\n"}}},
      {"removed after a removal beside it, then made again", "echo one > one; echo two > two", {"."},
       "rm one; rm two; echo again > two", {{"one", std::nullopt}, {"two", "again\n"}}},
      {"made again under another case, then removed through a third", "echo old > Low", {".", "low", "LOW"},
       "rm Low; echo new > LOW; rm low", {{"Low", std::nullopt}, {"LOW", std::nullopt}, {"low", std::nullopt}}},
      {"directory emptied, removed and made again", "mkdir D; echo f > D/f; echo g > D/g", {"D", "d"},
       "rm D/f d/G; rmdir d; mkdir D; echo h > D/h",
       {{"D/f", std::nullopt}, {"d/g", std::nullopt}, {"d/h", "h\n"}}},
      {"written after a removal beside it", "echo a > keep; echo b > gone", {"."}, "rm gone; echo more >> keep",
       {{"keep", "a\nmore\n"}, {"gone", std::nullopt}}},
      {"removed through another normal form", "echo accent > " + kNfc, {kNfd, kNfc}, "rm " + kNfd,
       {{kNfd, std::nullopt}, {kNfc, std::nullopt}}},
      {"replaced through another normal form", "echo old > " + kNfd + "; echo new > other", {kNfc, kNfd},
       "mv other " + kNfc, {{kNfd, "new\n"}, {kNfc, "new\n"}, {"other", std::nullopt}}},
  };
  return table;
}

std::optional<std::string> text(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class KernelCacheMount : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (!fuseAvailable()) GTEST_SKIP() << "no usable /dev/fuse here";
    if (GetParam() == Engine::real && !engineWrites())
      GTEST_SKIP() << "waiting for the engine's ntfs_enable_writes, ntfs_create and ntfs_write";
  }
};

TEST_P(KernelCacheMount, ChangesThroughOneSpellingShowAtOnceThroughEveryOther) {
  auto m = HostMount::fresh(64);
  m.use(GetParam());
  ASSERT_TRUE(m.mount());
  int n = 0;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const fs::path dir = m.mountPoint() / ("case" + std::to_string(n++));
    ASSERT_TRUE(fs::create_directory(dir));
    const std::string in = "cd " + quote(dir.string()) + " && ";
    if (!c.setup.empty()) {
      ASSERT_EQ(sh(in + c.setup).code, 0);
    }
    for (const std::string& p : c.primed) {
      struct stat st {};
      // A miss is primed too: the kernel must not keep it.
      if (::stat((dir / p).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) sh("ls -l " + quote((dir / p).string()));
    }
    const auto changed = sh(in + c.change);
    ASSERT_EQ(changed.code, 0) << changed.output;
    for (const Expected& e : c.after) EXPECT_EQ(text(dir / e.path), e.text) << e.path;
  }
  EXPECT_EQ(m.unmount(), 0);
  if (GetParam() == Engine::real) {
    EXPECT_EQ(checkVolume(m.image()), std::nullopt);
  }
}

// A file open when its last name goes keeps a hidden name in the root: the
// root changes though the kernel removed a name elsewhere, and its
// attributes as the kernel keeps them follow.
TEST_P(KernelCacheMount, TheRootFollowsAFileThatLosesItsLastNameWhileOpen) {
  if (GetParam() != Engine::real)
    GTEST_SKIP() << "the in-memory namespace leaves the root's attributes as they were for a hidden name";
  auto m = HostMount::fresh(64);
  m.use(GetParam());
  ASSERT_TRUE(m.mount());
  const fs::path mnt = m.mountPoint();
  ASSERT_TRUE(fs::create_directory(mnt / "sub"));
  const int fd = ::open((mnt / "sub" / "open").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  struct stat before {}, after {};
  ASSERT_EQ(::stat(mnt.c_str(), &before), 0);
  ASSERT_EQ(::unlink((mnt / "sub" / "open").c_str()), 0);
  ASSERT_EQ(::stat(mnt.c_str(), &after), 0);
  const bool changed = after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
                       after.st_mtim.tv_nsec != before.st_mtim.tv_nsec || after.st_size != before.st_size;
  EXPECT_TRUE(changed) << "the root as it was before the hidden name came";
  ::close(fd);
  EXPECT_EQ(m.unmount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, KernelCacheMount, ::testing::Values(Engine::fake, Engine::real),
                         [](const auto& info) { return engineName(info.param); });

}  // namespace
}  // namespace fuse_test
