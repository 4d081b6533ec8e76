// Writing through the host's mounts: copying a source tree in and out with
// cp -a, tar and rsync -aX (extended attributes too), a seeded random
// exerciser against a shadow directory on tmpfs, the host killed in the
// middle of a copy, and names that differ in case or normal form. Each test
// runs over the module tests' in-memory namespace (the host's own requests)
// and over the real engine once its write road is built; only the real one
// is checked by ntfs-3g afterwards.
//
// VARNO_FSX_OPS sets the exerciser's operation count (default 10,000; 2,000
// under CI=true); VARNO_FSX_SEED its seed.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "foundation/temporary_directory.h"
#include "host_mount.h"

namespace fuse_test {
namespace {

namespace fs = std::filesystem;

class WriteMount : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (!fuseAvailable()) GTEST_SKIP() << "no usable /dev/fuse here";
    if (GetParam() == Engine::real && !engineWrites())
      GTEST_SKIP() << "waiting for the engine's ntfs_enable_writes, ntfs_create and ntfs_write";
  }
  HostMount mountFresh(uint64_t megabytes = 512) {
    auto m = HostMount::fresh(megabytes);
    m.use(GetParam());
    EXPECT_TRUE(m.mount());
    return m;
  }
  bool real() const { return GetParam() == Engine::real; }
};

// The user.* attributes of every item below a directory, by relative path.
std::string attributeDump(const fs::path& dir) {
  return sh("cd " + quote(dir.string()) +
            " && find . -print0 | sort -z | xargs -0 getfattr -h -d -m '^user\\.' --absolute-names 2>&1")
      .output;
}

// A real source tree with extended attributes: empty values, binary values,
// a name with a colon.
fs::path makeSource(const fs::path& at) {
  const fs::path source = at / "source";
  fs::create_directories(source);
  fs::copy(fs::path(VARNO_SOURCE_DIR) / "ntfs-core/src", source / "src", fs::copy_options::recursive);
  fs::copy(fs::path(VARNO_SOURCE_DIR) / "fsmodule", source / "fsmodule", fs::copy_options::recursive);
  const std::string s = quote(source.string());
  sh("cd " + s + " && head -c 300000 /dev/urandom > big.bin && : > empty.txt && mkdir -p a/b/c/d && echo deep > a/b/c/d/leaf"
                 " && setfattr -n user.note -v hello empty.txt && setfattr -n user.empty -v '' empty.txt"
                 " && setfattr -n user.bin -v 0x00ff10 big.bin && setfattr -n user.mac:origin -v where a/b/c/d/leaf"
                 " && setfattr -n user.dir -v yes a/b");
  return source;
}

TEST_P(WriteMount, SourceTreeRoundTripsThroughCpTarAndRsync) {
  REQUIRE_TOOL("rsync");
  REQUIRE_TOOL("getfattr");
  foundation::TemporaryDirectory work("varno-tree");
  const fs::path source = makeSource(work.path());
  auto m = mountFresh();
  const std::string mnt = quote(m.mountPoint().string()), src = quote(source.string());
  ASSERT_EQ(sh("cp -a " + src + " " + mnt + "/cp").code, 0);
  ASSERT_EQ(sh("mkdir " + mnt + "/tar && tar -C " + src + " --xattrs --xattrs-include='user.*' -cf - . | tar -C " + mnt +
               "/tar --xattrs --xattrs-include='user.*' -xf -")
                .code,
            0);
  auto rsync = sh("rsync -aX " + src + "/ " + mnt + "/rsync/");
  ASSERT_EQ(rsync.code, 0) << rsync.output;
  const std::string expected = attributeDump(source);
  EXPECT_NE(expected.find("user.mac:origin"), std::string::npos);
  for (const char* copy : {"cp", "tar", "rsync"}) {
    auto diff = sh("diff -r " + src + " " + mnt + "/" + copy);
    EXPECT_EQ(diff.code, 0) << copy << "\n" << diff.output.substr(0, 3000);
    EXPECT_EQ(attributeDump(m.mountPoint() / copy), expected) << copy;
  }
  // A second rsync finds nothing to change but the attributes it compares.
  EXPECT_EQ(sh("rsync -aX " + src + "/ " + mnt + "/rsync/").code, 0);

  // And out again.
  const std::string out = quote((work.path() / "out").string());
  ASSERT_EQ(sh("cp -a " + mnt + "/cp " + out).code, 0);
  EXPECT_EQ(sh("diff -r " + src + " " + out).code, 0);
  EXPECT_EQ(attributeDump(work.path() / "out"), expected);
  ASSERT_EQ(sh("rm -rf " + mnt + "/tar").code, 0);
  EXPECT_EQ(m.unmount(), 0);

  if (!real()) return;
  EXPECT_EQ(checkVolume(m.image()), std::nullopt);
  foundation::TemporaryDirectory peer("varno-ntfs3g");
  const std::string at = quote(peer.path().string());
  ASSERT_EQ(sh("ntfs-3g -o ro " + quote(m.image().string()) + " " + at).code, 0);
  auto diff = sh("diff -r " + src + " " + at + "/cp && diff -r " + src + " " + at + "/rsync && test ! -e " + at + "/tar");
  sh("fusermount3 -u " + at);
  EXPECT_EQ(diff.code, 0) << diff.output.substr(0, 3000);
}

// ---- the exerciser ----

int result(long r) { return r < 0 ? -errno : 0; }

// The engine's journal file in the root: hidden and system, so the Mac does
// not show it; Linux shows every name, so listings leave it out.
constexpr const char* kJournalFile = ".varnontfs-journal";

std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename() != kJournalFile) out.insert(e.path().filename().string());
  return out;
}

std::optional<std::string> readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What a tree holds, for comparison: each path with its kind, size,
// contents and user attributes.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (rel == kJournalFile) continue;
    std::string what = it->is_directory() ? "dir" : "file " + readAll(it->path()).value_or("?");
    char names[4096];
    const ssize_t n = listxattr(it->path().c_str(), names, sizeof names);
    std::set<std::string> sorted;
    for (ssize_t i = 0; i < n; i += ssize_t(std::strlen(names + i)) + 1) sorted.insert(names + i);
    for (const auto& name : sorted) {
      char value[1024];
      const ssize_t v = getxattr(it->path().c_str(), name.c_str(), value, sizeof value);
      what += " " + name + "=" + (v < 0 ? "?" : std::string(value, size_t(v)));
    }
    out[rel] = what;
  }
  return out;
}

class Exerciser {
 public:
  Exerciser(fs::path mount, fs::path shadow, uint64_t seed) : a_(std::move(mount)), b_(std::move(shadow)), rng_(seed) {}

  // One random operation on both trees; a description of the first
  // difference, if any.
  std::optional<std::string> step(int n) {
    const int op = pick(11);
    const std::string p = path(), q = path();
    std::string what = std::to_string(n) + ": ";
    int ra = 0, rb = 0;
    std::string da, db;
    switch (op) {
      case 0: case 1: {  // write at a random offset
        const uint64_t offset = pick(4) == 0 ? pick(600000) : pick(70000);
        const size_t length = pick(5) == 0 ? pick(300000) : pick(9000);
        std::string data(length, '\0');
        for (auto& c : data) c = char(rng_());
        what += "write " + p + " @" + std::to_string(offset) + " +" + std::to_string(length);
        auto w = [&](const fs::path& root) {
          const int fd = ::open((root / p).c_str(), O_CREAT | O_WRONLY, 0644);
          if (fd < 0) return -errno;
          const ssize_t got = pwrite(fd, data.data(), data.size(), off_t(offset));
          const int r = got < 0 ? -errno : int(got != ssize_t(data.size()));
          close(fd);
          return r;
        };
        ra = w(a_), rb = w(b_);
        break;
      }
      case 2: {  // read a random range
        const uint64_t offset = pick(400000);
        const size_t length = pick(100000);
        what += "read " + p;
        auto r = [&](const fs::path& root, std::string& into) {
          const int fd = ::open((root / p).c_str(), O_RDONLY);
          if (fd < 0) return -errno;
          into.resize(length);
          const ssize_t got = pread(fd, into.data(), length, off_t(offset));
          const int e = got < 0 ? -errno : 0;
          into.resize(got < 0 ? 0 : size_t(got));
          close(fd);
          return e;
        };
        ra = r(a_, da), rb = r(b_, db);
        break;
      }
      case 3: {
        const uint64_t size = pick(3) == 0 ? 0 : pick(500000);
        what += "truncate " + p + " " + std::to_string(size);
        ra = result(truncate((a_ / p).c_str(), off_t(size))), rb = result(truncate((b_ / p).c_str(), off_t(size)));
        break;
      }
      case 4: {
        // Never into itself: that is refused differently by each system.
        if (q.starts_with(p + "/") || p.starts_with(q + "/")) return std::nullopt;
        what += "rename " + p + " " + q;
        ra = result(::rename((a_ / p).c_str(), (a_ / q).c_str()));
        rb = result(::rename((b_ / p).c_str(), (b_ / q).c_str()));
        break;
      }
      case 5: what += "unlink " + p; ra = result(unlink((a_ / p).c_str())), rb = result(unlink((b_ / p).c_str())); break;
      case 6: what += "mkdir " + p; ra = result(mkdir((a_ / p).c_str(), 0755)), rb = result(mkdir((b_ / p).c_str(), 0755)); break;
      case 7: what += "rmdir " + p; ra = result(rmdir((a_ / p).c_str())), rb = result(rmdir((b_ / p).c_str())); break;
      case 8: {
        const std::string name = "user.k" + std::to_string(pick(3));
        std::string value(pick(4) == 0 ? 0 : pick(200), '\0');
        for (auto& c : value) c = char(rng_());
        const int flags = std::array<int, 4>{0, 0, XATTR_CREATE, XATTR_REPLACE}[pick(4)];
        what += "setxattr " + p + " " + name + " flags " + std::to_string(flags);
        ra = result(setxattr((a_ / p).c_str(), name.c_str(), value.data(), value.size(), flags));
        rb = result(setxattr((b_ / p).c_str(), name.c_str(), value.data(), value.size(), flags));
        break;
      }
      case 9: {
        const std::string name = "user.k" + std::to_string(pick(3));
        what += "removexattr " + p + " " + name;
        ra = result(removexattr((a_ / p).c_str(), name.c_str())), rb = result(removexattr((b_ / p).c_str(), name.c_str()));
        break;
      }
      default: {
        const std::string name = "user.k" + std::to_string(pick(3));
        what += "getxattr " + p + " " + name;
        auto g = [&](const fs::path& root, std::string& into) {
          into.assign(300, '\0');
          const ssize_t got = getxattr((root / p).c_str(), name.c_str(), into.data(), into.size());
          into.resize(got < 0 ? 0 : size_t(got));
          return got < 0 ? -errno : 0;
        };
        ra = g(a_, da), rb = g(b_, db);
        break;
      }
    }
    if (ra != rb) return what + ": mount " + std::to_string(ra) + ", shadow " + std::to_string(rb);
    if (da != db) return what + ": different bytes";
    // The items the operation touched, and their directories.
    for (const std::string& touched : {p, q, parentOf(p), parentOf(q)}) {
      if (auto d = differs(touched)) return what + ": " + *d;
    }
    return std::nullopt;
  }

  std::optional<std::string> differs(const std::string& rel) const {
    struct stat sa {}, sb {};
    const int ea = result(lstat((a_ / rel).c_str(), &sa)), eb = result(lstat((b_ / rel).c_str(), &sb));
    if (ea != eb) return rel + " exists differently";
    if (ea != 0) return std::nullopt;
    if (S_ISDIR(sa.st_mode) != S_ISDIR(sb.st_mode)) return rel + " differs in kind";
    if (S_ISDIR(sa.st_mode)) {
      if (listing(a_ / rel) != listing(b_ / rel)) return rel + " lists differently";
      return std::nullopt;
    }
    if (sa.st_size != sb.st_size) return rel + " sizes " + std::to_string(sa.st_size) + " and " + std::to_string(sb.st_size);
    if (readAll(a_ / rel) != readAll(b_ / rel)) return rel + " contents differ";
    return std::nullopt;
  }

 private:
  uint64_t pick(uint64_t n) { return rng_() % n; }
  // Lower-case names only: the mount compares names without case.
  std::string path() {
    std::string p;
    for (uint64_t depth = pick(3); depth > 0; --depth) p += "d" + std::to_string(pick(3)) + "/";
    return p + (pick(3) == 0 ? "d" : "f") + std::to_string(pick(4));
  }
  static std::string parentOf(const std::string& p) {
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? "." : p.substr(0, slash);
  }

  fs::path a_, b_;
  std::mt19937_64 rng_;
};

uint64_t knob(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

TEST_P(WriteMount, RandomOperationsAgreeWithATmpfsShadow) {
  const uint64_t ops = knob("VARNO_FSX_OPS", underCI() ? 2000 : 10000);
  const uint64_t seed = knob("VARNO_FSX_SEED", 18);
  // The shadow lives on tmpfs where there is one.
  struct Shadow {
    fs::path path;
    Shadow() {
      std::string pattern = fs::exists("/dev/shm") ? "/dev/shm/varno-shadow.XXXXXX"
                                                   : (fs::temp_directory_path() / "varno-shadow.XXXXXX").string();
      path = mkdtemp(pattern.data()) ? fs::path(pattern) : fs::path();
    }
    ~Shadow() {
      std::error_code e;
      fs::remove_all(path, e);
    }
  } shadowRoot;
  ASSERT_FALSE(shadowRoot.path.empty());
  auto m = mountFresh(1024);
  Exerciser x(m.mountPoint(), shadowRoot.path, seed);
  for (uint64_t i = 0; i < ops; ++i) {
    auto d = x.step(int(i));
    ASSERT_EQ(d, std::nullopt) << "seed " << seed;
    if (i % 1000 == 999) {
      ASSERT_EQ(snapshot(m.mountPoint()), snapshot(shadowRoot.path)) << "after " << i + 1;
    }
  }
  const auto before = snapshot(shadowRoot.path);
  EXPECT_EQ(snapshot(m.mountPoint()), before);
  EXPECT_EQ(m.unmount(), 0);
  if (!real()) return;
  // The same tree after a new mount, and a volume others accept.
  ASSERT_TRUE(m.mount());
  EXPECT_EQ(snapshot(m.mountPoint()), before);
  EXPECT_EQ(m.unmount(), 0);
  EXPECT_EQ(checkVolume(m.image()), std::nullopt);
}

TEST_P(WriteMount, NamesDifferingInCaseOrNormalFormAreOneName) {
  auto m = mountFresh(64);
  const fs::path mnt = m.mountPoint();
  ASSERT_EQ(sh("echo upper > " + quote((mnt / "A").string())).code, 0);
  struct stat upper {}, lower {};
  ASSERT_EQ(stat((mnt / "A").c_str(), &upper), 0);
  ASSERT_EQ(stat((mnt / "a").c_str(), &lower), 0);
  EXPECT_EQ(upper.st_ino, lower.st_ino);
  EXPECT_EQ(readAll(mnt / "a"), "upper\n");
  // Creating the other case opens the same file.
  EXPECT_EQ(sh("echo again >> " + quote((mnt / "a").string())).code, 0);
  EXPECT_EQ(readAll(mnt / "A"), "upper\nagain\n");
  // Linux treats a rename between two names of one file as done; through
  // another name the case changes.
  EXPECT_EQ(::rename((mnt / "a").c_str(), (mnt / "A").c_str()), 0);
  ASSERT_EQ(::rename((mnt / "A").c_str(), (mnt / "tmp").c_str()), 0);
  ASSERT_EQ(::rename((mnt / "tmp").c_str(), (mnt / "a").c_str()), 0);
  EXPECT_EQ(listing(mnt), std::set<std::string>{"a"});
  // Removed under one case, gone under the other at once.
  ASSERT_EQ(unlink((mnt / "A").c_str()), 0);
  EXPECT_NE(access((mnt / "a").c_str(), F_OK), 0);

  // Decomposed and precomposed forms of one name.
  const std::string nfd = "cafe\xCC\x81", nfc = "caf\xC3\xA9";
  ASSERT_EQ(sh("echo accent > " + quote((mnt / nfd).string())).code, 0);
  EXPECT_EQ(listing(mnt), std::set<std::string>{nfc}) << "stored precomposed";
  EXPECT_EQ(readAll(mnt / nfd), "accent\n");
  EXPECT_EQ(readAll(mnt / nfc), "accent\n");
  EXPECT_EQ(unlink((mnt / nfd).c_str()), 0);
  EXPECT_TRUE(listing(mnt).empty());
  EXPECT_EQ(m.unmount(), 0);
}

TEST_P(WriteMount, AKilledHostIsRecoveredAtTheNextMount) {
  if (!real()) GTEST_SKIP() << "recovery is the engine's: the in-memory namespace dies with the host";
  foundation::TemporaryDirectory work("varno-kill");
  const fs::path source = makeSource(work.path());
  auto m = mountFresh(512);
  const fs::path mnt = m.mountPoint();
  // Files written and synced before the kill.
  for (int i = 0; i < 20; ++i) {
    const std::string name = quote((mnt / ("synced-" + std::to_string(i))).string());
    ASSERT_EQ(sh("head -c " + std::to_string(1000 * i + 7) + " " + quote((source / "big.bin").string()) + " | dd of=" +
                 name + " conv=fsync status=none")
                  .code,
              0);
  }
  // A copy under way when the host dies.
  sh("(cp -a " + quote(source.string()) + " " + quote((mnt / "copy").string()) + " &) ; sleep 1");
  m.kill();
  ASSERT_TRUE(m.mount());
  EXPECT_NE(m.log().find("after an interrupted session"), std::string::npos) << m.log();
  for (int i = 0; i < 20; ++i) {
    auto expected = readAll(source / "big.bin")->substr(0, size_t(1000 * i + 7));
    EXPECT_EQ(readAll(mnt / ("synced-" + std::to_string(i))), expected) << i;
  }
  EXPECT_EQ(m.unmount(), 0);
  EXPECT_EQ(checkVolume(m.image()), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Engines, WriteMount, ::testing::Values(Engine::fake, Engine::real),
                         [](const auto& info) { return engineName(info.param); });

}  // namespace
}  // namespace fuse_test
