/*
 * Exercises whole-file reading and writing, directory creation and the group-container root
 * against the real file system. File tests work in a fresh temporary directory, and several count
 * its entries afterwards, so a forgotten temporary file shows up as an extra entry. One test forks
 * a child that dies in the middle of a write. The container tests change a root shared by the
 * whole process, so they save it first and put it back last.
 */
#include "foundation/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "foundation/group_container.h"
#include "foundation/temporary_directory.h"

using namespace foundation;
namespace fs = std::filesystem;

namespace {

// A view over the characters without a copy, so the text must outlive the returned span.
std::span<const uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// A failed read is recorded with its path and yields an empty string, so the caller goes on
// instead of dereferencing a missing result.
std::string readText(const fs::path& path) {
  auto data = readFile(path);
  EXPECT_TRUE(data.has_value()) << path;
  return data ? std::string(data->begin(), data->end()) : std::string();
}

// Counts direct children only, whatever their names; the iterator skips the dot entries.
size_t entryCount(const fs::path& directory) {
  return size_t(std::distance(fs::directory_iterator(directory), fs::directory_iterator()));
}

// Sets the umask for one test and puts the old one back.
struct ScopedUmask {
  // The umask belongs to the whole process, and umask() hands back the previous value as it sets
  // the new one, so one call both saves and changes it.
  explicit ScopedUmask(mode_t mask) : old(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old); }
  mode_t old;
};

// The mask 07777 drops the file-type bits and keeps the permissions with the set-id and sticky
// bits, so an unexpected special bit also fails a comparison.
mode_t permissions(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

TEST(Files, ReadTellsAMissingFileApart) {
  TemporaryDirectory dir;
  auto missing = readFile(dir.path() / "absent.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().isFileReadNoSuchFile());

  auto directory = readFile(dir.path());  // exists, but cannot be read as a file
  ASSERT_FALSE(directory);
  EXPECT_FALSE(directory.error().isFileReadNoSuchFile());
  EXPECT_FALSE(directory.error().localizedDescription().empty());
}

TEST(Files, AtomicWriteCreatesAndReplacesWithoutLeftovers) {
  TemporaryDirectory dir;
  auto path = dir.path() / "doc.json";
  ASSERT_TRUE(writeFileAtomically(path, bytesOf("first")));
  EXPECT_EQ(readText(path), "first");
  ASSERT_TRUE(writeFileAtomically(path, bytesOf("second, longer")));
  EXPECT_EQ(readText(path), "second, longer");
  // Empty content must still replace the longer document, leaving a file of zero length.
  ASSERT_TRUE(writeFileAtomically(path, bytesOf("")));
  EXPECT_EQ(readText(path), "");
  EXPECT_EQ(entryCount(dir.path()), 1u);
}

// A private temporary-file mode would survive the rename and lock other
// programs of the group out of the file.
TEST(Files, AtomicWriteGivesTheModeOfANewFile) {
  TemporaryDirectory dir;
  for (mode_t mask : {mode_t(022), mode_t(002), mode_t(077)}) {
    ScopedUmask umask(mask);
    auto path = dir.path() / ("mode-" + std::to_string(mask));
    ASSERT_TRUE(writeFileAtomically(path, bytesOf("x")));
    // A new file asks for 0666 less the umask: 022 gives 0644, 002 gives 0664 and 077 gives 0600.
    EXPECT_EQ(permissions(path), 0666 & ~mask) << "umask " << mask;
  }
}

TEST(Files, CrashBeforeRenameLeavesTheOldWholeFile) {
  TemporaryDirectory dir;
  auto path = dir.path() / "status.json";
  ASSERT_TRUE(writeFileAtomically(path, bytesOf("{\"old\":true}")));

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Set after the fork, the hook exists only in the child, so the parent's later write runs to
    // its end. _exit also skips destructors; a normal return would let the child's copy of dir
    // delete the directory the parent is about to inspect.
    setBeforeAtomicRenameForTesting([](const fs::path&) { ::_exit(7); });
    (void)writeFileAtomically(path, bytesOf("{\"new\":true,\"much\":\"longer document\"}"));
    ::_exit(0);  // not reached: the hook ends the process first
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Status 7 proves that the child reached the point before the rename; 0 would mean that the
  // write returned without calling the hook.
  ASSERT_EQ(WEXITSTATUS(status), 7);

  EXPECT_EQ(readText(path), "{\"old\":true}");
  // The crash left the finished temporary file; it never shadows the document,
  // and the next write succeeds beside it.
  EXPECT_EQ(entryCount(dir.path()), 2u);
  ASSERT_TRUE(writeFileAtomically(path, bytesOf("{\"next\":1}")));
  EXPECT_EQ(readText(path), "{\"next\":1}");
}

TEST(Files, FailedReplaceKeepsTheOldFileAndRemovesTheTemporary) {
  TemporaryDirectory dir;
  auto blocked = dir.path() / "blocked";
  fs::create_directories(blocked / "inside");  // rename cannot replace a full directory
  auto result = writeFileAtomically(blocked, bytesOf("data"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().domain, kCocoaErrorDomain);
  EXPECT_TRUE(fs::is_directory(blocked / "inside"));
  // Only the blocked directory itself may remain beside where the temporary file was made.
  EXPECT_EQ(entryCount(dir.path()), 1u);

  auto nowhere = writeFileAtomically(dir.path() / "missing" / "doc", bytesOf("data"));
  ASSERT_FALSE(nowhere);
  // The write does not create missing parents; it reports the absent directory as a missing file.
  EXPECT_EQ(nowhere.error().code, kFileNoSuchFile);
}

TEST(Files, CreateDirectoriesMakesParentsAndAcceptsExisting) {
  TemporaryDirectory dir;
  auto deep = dir.path() / "a" / "b" / "c";
  ASSERT_TRUE(createDirectories(deep));
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_TRUE(createDirectories(deep));

  ASSERT_TRUE(writeFileAtomically(dir.path() / "file", bytesOf("x")));
  // A regular file stands where a parent directory is needed, so this must fail rather than
  // replace it.
  EXPECT_FALSE(createDirectories(dir.path() / "file" / "sub"));
}

TEST(GroupContainer, AbsentWithoutRootCreatedUnderIt) {
  auto saved = groupContainersRoot();
  TemporaryDirectory dir;

  setGroupContainersRoot(std::nullopt);
  EXPECT_FALSE(containerURL("TEAM.com.example.app"));

  setGroupContainersRoot(dir.path() / "containers");
  auto container = containerURL("TEAM.com.example.app");
  ASSERT_TRUE(container);
  EXPECT_EQ(*container, dir.path() / "containers" / "TEAM.com.example.app");
  EXPECT_TRUE(fs::is_directory(*container));
  // Joined to the root, these would name the root itself, its parent or a nested path instead of
  // one direct subdirectory.
  for (const char* bad : {"", ".", "..", "a/b"}) EXPECT_FALSE(containerURL(bad)) << bad;

  ASSERT_TRUE(writeFileAtomically(dir.path() / "plain", bytesOf("x")));
  setGroupContainersRoot(dir.path() / "plain");  // a file where the root should be
  EXPECT_FALSE(containerURL("TEAM.com.example.app"));

  setGroupContainersRoot(saved);
}

TEST(GroupContainer, ProgramsFallBackToOneDefaultRoot) {
  auto saved = groupContainersRoot();
  // This path need not exist: the root is only stored and compared here, and no container is asked
  // for.
  setGroupContainersRoot(fs::path("/named/by/the/environment"));
  useDefaultGroupContainersRoot();  // one named already stays
  EXPECT_EQ(groupContainersRoot(), fs::path("/named/by/the/environment"));

  setGroupContainersRoot(std::nullopt);
  useDefaultGroupContainersRoot();
  EXPECT_EQ(groupContainersRoot(), defaultGroupContainersRoot());
  // The expected root depends on the effective user. For others only the ending is checked, since
  // the leading part comes from the environment.
  if (geteuid() == 0) {
    EXPECT_EQ(defaultGroupContainersRoot(), kSystemGroupContainersRoot);
  } else {
    EXPECT_TRUE(defaultGroupContainersRoot().string().ends_with("varnontfs/group-containers"));
  }
  setGroupContainersRoot(saved);
}

}  // namespace
