/*
 * Runs a FUSE host process over an NTFS image so that tests can work on a real mount point, and
 * takes both down again. A factory picks the image, mount() spawns the host and polls the kernel's
 * mount table until the mount shows up, and unmount() or kill() ends it. These steps share the
 * child's pid, which goes back to -1 once the child is reaped, so that no later step signals or
 * waits for it again. Shell commands go through sh(), with paths passed through quote(), and
 * checkVolume() examines an image after its mount is gone.
 */
#include "host_mount.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine_seam.h"
#include "fixture.h"
#include "mounts/mount_entry.h"
#include "volume_patch.h"

extern char** environ;

namespace fuse_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Only the exact value "true" counts; CI=1 gives false.
bool underCI() {
  const char* ci = std::getenv("CI");
  return ci && std::string_view(ci) == "true";
}

bool haveTool(std::string_view name) {
  return sh("command -v " + quote(std::string(name)) + " >/dev/null").code == 0;
}

bool fuseAvailable() {
  // Opening for reading and writing tests permission too, which the mere presence of the node
  // would not show.
  const int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return haveTool("fusermount3");
}

fs::path fixtureImage(std::string_view name) { return fs::path(NTFS_TESTDATA_DIR) / (std::string(name) + ".img"); }

std::string quote(const std::string& word) {
  std::string out = "'";
  // A quote cannot be escaped inside single quotes, so the word is closed, an escaped quote added
  // and the word reopened: it's becomes 'it'\''s'.
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

Shell sh(const std::string& script) {
  Shell result;
  // popen runs its own shell first; quoting hands the whole script to bash as one word, and 2>&1
  // then covers every command in it.
  FILE* pipe = popen(("bash -c " + quote(script) + " 2>&1").c_str(), "r");
  if (!pipe) return {127, "popen failed"};
  std::array<char, 4096> buffer;
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.output.append(buffer.data(), n);
  const int status = pclose(pipe);
  // Death by a signal is reported the way shells do it: SIGKILL (9) gives 137.
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::string engineName(Engine engine) { return engine == Engine::real ? "real" : "fake"; }

bool engineWrites() {
  for (auto f : {"ntfs_enable_writes", "ntfs_enable_journal", "ntfs_commit", "ntfs_sync", "ntfs_mark_clean",
                 "ntfs_recover", "ntfs_create", "ntfs_remove", "ntfs_rename", "ntfs_write", "ntfs_set_size",
                 "ntfs_set_times", "ntfs_set_stream", "ntfs_remove_stream"})
    if (!seam::built(f)) return false;
  return true;
}

HostMount::HostMount() : directory_(std::make_unique<foundation::TemporaryDirectory>("varno-fuse")) {
  mountPoint_ = directory_->path() / "mnt";
  fs::create_directories(mountPoint_);
  fs::create_directories(container());
  fs::create_directories(runtime());
}

HostMount HostMount::ofFixture(std::string_view fixture) {
  HostMount m;
  m.image_ = m.directory_->path() / (std::string(fixture) + ".img");
  fs::copy_file(fixtureImage(fixture), m.image_);
  return m;
}

HostMount HostMount::fresh(uint64_t megabytes, std::string_view label) {
  HostMount m;
  m.image_ = m.directory_->path() / "fresh.img";
  // truncate makes a sparse file, so a large volume costs little disk space; mkntfs needs -F
  // because the target is not a block device.
  sh("truncate -s " + std::to_string(megabytes) + "M " + quote(m.image_.string()) + " && mkntfs -F -Q -q -L " +
     quote(std::string(label)) + " " + quote(m.image_.string()));
  return m;
}

// The source is used in place, not copied, so it must outlive this mount.
HostMount HostMount::of(const fs::path& source) {
  HostMount m;
  m.image_ = source;
  return m;
}

HostMount::~HostMount() {
  // A moved-from object has no directory but still holds a copy of the pid; returning here keeps
  // it from ending the host that now belongs to the new object.
  if (!directory_) return;
  if (pid_ > 0) {
    if (unmount() < 0) kill();
  }
  // Never remove the directory while something is mounted in it.
  if (mounted()) sh("fusermount3 -u -z " + quote(mountPoint_.string()));
}

// Asks the kernel's table, not the host, so a mount whose host has died still counts until it is
// detached.
bool HostMount::mounted() const {
  std::ifstream in("/proc/self/mountinfo");
  std::stringstream text;
  text << in.rdbuf();
  for (const auto& e : mounts::parseMountinfo(text.str()))
    if (e.mountPoint == mountPoint_.string()) return true;
  return false;
}

std::string HostMount::log() const {
  std::ifstream in(directory_->path() / "host.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

::testing::AssertionResult HostMount::mount(std::vector<std::string> options) {
  std::vector<std::string> words{engine_ == Engine::real ? VARNO_FUSE_HOST : VARNO_FUSE_FAKE_HOST, "--foreground"};
  words.insert(words.end(), options.begin(), options.end());
  words.push_back(image_.string());
  words.push_back(mountPoint_.string());
  // The pointers lead into the strings of words, which must not change or go away before the
  // spawn.
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> env{"VARNO_GROUP_CONTAINERS=" + container().string(),
                               "VARNO_FUSE_RUNTIME=" + runtime().string()};
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (!v.starts_with("VARNO_GROUP_CONTAINERS=") && !v.starts_with("VARNO_FUSE_RUNTIME=")) env.emplace_back(v);
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string log = (directory_->path() / "host.log").string();
  // Appending keeps the output of earlier sessions, so after a second mount() log() returns both.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const int started = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself instead of setting errno.
  if (started != 0) return ::testing::AssertionFailure() << "cannot start the host: " << std::strerror(started);
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    if (mounted()) return ::testing::AssertionSuccess();
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return ::testing::AssertionFailure() << "the host ended: " << this->log();
    }
    std::this_thread::sleep_for(20ms);
  }
  // The pid is kept here, so the destructor can still end a host that is running but never
  // mounted.
  return ::testing::AssertionFailure() << "no mount after 60 s: " << this->log();
}

int HostMount::unmount() {
  if (pid_ <= 0) return -1;
  // A busy mount refuses to go, so this tries up to 50 times, 100 ms apart, and stops early once
  // the mount is gone.
  for (int tries = 0; tries < 50 && mounted() && sh("fusermount3 -u " + quote(mountPoint_.string())).code != 0;
       ++tries)
    std::this_thread::sleep_for(100ms);
  int status = 0;
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(20ms);
  }
  // The host is still running and its pid is kept; the destructor takes the negative result as its
  // cue to call kill().
  return -1;
}

void HostMount::killHostOnly() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGCONT);  // a stopped host dies as well
  ::kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void HostMount::kill() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // This runs even without a child, so it also clears a mount left by killHostOnly(); -z detaches
  // it even while files are open.
  sh("fusermount3 -u -z " + quote(mountPoint_.string()));
}

std::optional<std::string> checkVolume(const fs::path& image) {
  auto opened = ntfs_test::mount(std::make_unique<ntfs_test::FileDevice>(image.string()));
  if (!opened) return "our check cannot open it: " + opened.error().text();
  auto checked = opened->volume->check();
  if (!checked) return "our check: " + checked.error().text();
  if (!checked->first.is_clean()) return "our check: " + ntfs_test::describe(checked->first);
  if (auto fix = sh("ntfsfix -n " + quote(image.string())); fix.code != 0) return "ntfsfix -n: " + fix.output;
  foundation::TemporaryDirectory mnt("varno-ntfs3g");
  const std::string at = quote(mnt.path().string());
  // The status is saved before unmounting, so a failed mount or listing is not hidden by an
  // unmount that succeeds.
  auto listed = sh("ntfs-3g -o ro " + quote(image.string()) + " " + at + " && ls -laR " + at +
                   " >/dev/null; status=$?; fusermount3 -u " + at + " || umount " + at + "; exit $status");
  if (listed.code != 0) return "ntfs-3g: " + listed.output;
  return std::nullopt;
}

}  // namespace fuse_test
