// Test support for the FUSE host: real mounts of volume images in temporary
// directories, with the host running in the foreground as a child of the
// test (so a test can kill it), its own shared container and runtime
// directory, and shell commands run against the mount.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/temporary_directory.h"

namespace fuse_test {

// /dev/fuse can be opened and fusermount3 is there.
bool fuseAvailable();
bool underCI();
bool haveTool(std::string_view name);

// FUSE tests report skipped, never passed, where FUSE is missing.
#define REQUIRE_FUSE()                                                              \
  do {                                                                              \
    if (!fuse_test::fuseAvailable()) GTEST_SKIP() << "no usable /dev/fuse here"; \
  } while (0)

// A tool the test needs; missing under CI=true is a failure.
#define REQUIRE_TOOL(name)                                                      \
  do {                                                                          \
    if (!fuse_test::haveTool(name)) {                                           \
      if (fuse_test::underCI()) FAIL() << "missing tool " << (name);            \
      GTEST_SKIP() << "missing tool " << (name);                                \
    }                                                                           \
  } while (0)

std::filesystem::path fixtureImage(std::string_view name);

struct Shell {
  int code = 0;
  std::string output;  // standard output and standard error together
};
// Runs a bash script and collects its output.
Shell sh(const std::string& script);
std::string quote(const std::string& word);

// The write functions the host needs from the engine are built.
bool engineWrites();
#define REQUIRE_ENGINE_WRITES()                                                                     \
  do {                                                                                              \
    if (!fuse_test::engineWrites())                                                                 \
      GTEST_SKIP() << "waiting for the engine's ntfs_enable_writes, ntfs_create and ntfs_write";  \
  } while (0)

// Which engine the host runs over: the real one, or the module tests'
// in-memory namespace (the host's own requests under test; nothing of the
// namespace reaches the image).
enum class Engine { real, fake };
std::string engineName(Engine engine);

class HostMount {
 public:
  // A copy of a fixture image.
  static HostMount ofFixture(std::string_view fixture);
  // A new, empty volume made with mkntfs.
  static HostMount fresh(uint64_t megabytes, std::string_view label = "fresh");
  // Another mount of a source that is not the mount's own (an image of
  // another mount, a block device).
  static HostMount of(const std::filesystem::path& source);

  // The host program runs over this engine (the real one by default).
  void use(Engine engine) { engine_ = engine; }
  Engine engine() const { return engine_; }

  HostMount(HostMount&&) = default;
  ~HostMount();

  // Starts the host on the image and waits until the mount is there.
  ::testing::AssertionResult mount(std::vector<std::string> options = {"--allow-writing"});
  // fusermount3 -u (unless the mount is gone already) and waits for the
  // host to end; its exit status.
  int unmount();
  // SIGKILL, then the dead mount is detached.
  void kill();
  // SIGKILL only: the dead mount stays for the test to detach (the
  // destructor detaches what is left).
  void killHostOnly();
  bool mounted() const;

  const std::filesystem::path& image() const { return image_; }
  const std::filesystem::path& mountPoint() const { return mountPoint_; }
  std::filesystem::path container() const { return directory_->path() / "containers"; }
  std::filesystem::path runtime() const { return directory_->path() / "runtime"; }
  // What the host wrote to standard error.
  std::string log() const;
  pid_t pid() const { return pid_; }

 private:
  HostMount();
  std::unique_ptr<foundation::TemporaryDirectory> directory_;
  std::filesystem::path image_;
  std::filesystem::path mountPoint_;
  pid_t pid_ = -1;
  Engine engine_ = Engine::real;
};

// Our own consistency check finds the unmounted image clean, ntfsfix -n
// too, and ntfs-3g mounts and lists it read-only; the text of what went
// wrong otherwise.
std::optional<std::string> checkVolume(const std::filesystem::path& image);

}  // namespace fuse_test
