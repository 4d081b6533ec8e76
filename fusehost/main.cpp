// varnontfs-fuse: mounts an NTFS image or block device through the module,
// playing FSKit's part. It opens the source as the block-device resource,
// has the module probe and load it (writability comes from the shared
// settings, as on the Mac), and serves the loaded volume through FUSE until
// it is unmounted ("fusermount3 -u") or told to stop (SIGINT, SIGTERM,
// SIGHUP); the volume is then synchronised and marked clean.
//
// Unless asked to stay in the foreground, it returns once the volume is
// mounted (with status 0) or could not be (with 1), and serves on in the
// background.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/date.h"
#include "foundation/group_container.h"
#include "fskit/errors.h"
#include "fskit/file_block_device.h"
#include "await_reply.h"
#include "background_repair.h"
#include "fuse_host.h"
#include "host_command.h"
#include "identifiers.h"
#include "mount_record.h"
#include "shared_store.h"
#include "varno_ntfs_extension.h"

// A test build of the host defines this to stand in for the engine before
// the volume is loaded.
extern "C" void varno_fuse_prepare_engine() __attribute__((weak));

namespace {

namespace fs = std::filesystem;
using fusehost::HostCommand;
using fusehost::awaitReply;

constexpr const char* kProgram = "varnontfs-fuse";
// As the application's "this time only" grant.
constexpr double kGrantSeconds = 120;
constexpr const char* kInUse =
    "in use by another mount or program (a volume takes one writer, and no reader beside a writer)";
// A host that served the source a moment ago may still be writing its clean
// mark after the kernel let the mount go: a remount right after an unmount
// waits that long for it before it refuses.
constexpr auto kClaimWait = std::chrono::seconds(3);
constexpr auto kClaimRetry = std::chrono::milliseconds(50);

// The source, held against other mounts for as long as the host serves it:
// a second writer, or a reader beside a writer, would work from bytes the
// other changes under it.
foundation::Result<std::shared_ptr<fskit::FileBlockDevice>> claimSource(const fs::path& source, bool writable) {
  const fskit::FileBlockDevice::Options options{
      .writable = writable, .blockSize = 0, .bsdName = source.filename().string(), .claim = true};
  const auto until = std::chrono::steady_clock::now() + kClaimWait;
  for (;;) {
    auto device = fskit::FileBlockDevice::open(source, options);
    if (device || fskit::posixErrorCode(device.error()) != EBUSY || std::chrono::steady_clock::now() >= until)
      return device;
    std::this_thread::sleep_for(kClaimRetry);
  }
}


int fail(const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", kProgram, text.c_str());
  return 1;
}

// The user's grant for this volume, stored as the application stores it.
void grantWriting(const std::string& uuid, const std::string& name) {
  shared::WriteSettings settings =
      shared::readWriteSettings(shared::kWriteSettingsFile).value_or(shared::WriteSettings{});
  shared::VolumeSetting& entry = settings.volumes.try_emplace(uuid).first->second;
  entry.name = name;
  entry.grantedUntil = foundation::Date::now().addingTimeInterval(kGrantSeconds);
  shared::writeRecord(settings, shared::kWriteSettingsFile);
}

// Tells the waiting parent how the mount went; then it exits with that.
void report(int& channel, uint8_t status) {
  if (channel < 0) return;
  (void)!write(channel, &status, 1);
  close(channel);
  channel = -1;
}

void detach(const HostCommand& command, const std::string& uuid) {
  setsid();
  int null = open("/dev/null", O_RDWR);
  const fs::path log = command.logFile ? fs::path(*command.logFile) : fusehost::runtimeDirectory() / (uuid + ".log");
  int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  dup2(null, STDIN_FILENO);
  dup2(null, STDOUT_FILENO);
  dup2(out >= 0 ? out : null, STDERR_FILENO);
  if (out >= 0) close(out);
  close(null);
}

int serve(const HostCommand& command, int& channel) {
  foundation::useDefaultGroupContainersRoot();
  std::error_code error;
  const fs::path source = fs::absolute(command.source, error);
  const fs::path mountPoint = fs::absolute(command.mountPoint, error);
  const bool writable = !command.readOnly && access(source.c_str(), W_OK) == 0;
  auto device = claimSource(source, writable);
  if (!device && fskit::posixErrorCode(device.error()) == EBUSY) return fail(command.source + ": " + kInUse);
  if (!device) return fail(command.source + ": " + device.error().localizedDescription());

  if (varno_fuse_prepare_engine) varno_fuse_prepare_engine();
  fsmodule::VarnoNTFSExtension extension;
  auto& fileSystem = *extension.fileSystem;
  std::shared_ptr<fskit::Resource> resource = *device;
  auto probed = awaitReply<fskit::ProbeResult>("probeResource",
                                        [&](auto reply) { fileSystem.probeResource(resource, reply); });
  if (!probed || probed->result == fskit::ProbeResult::Result::notRecognized || !probed->containerID)
    return fail(command.source + ": not an NTFS volume the module can use");
  const std::string uuid = probed->containerID->uuid.uuidString();
  if (command.allowWriting) grantWriting(uuid, probed->name);

  fskit::TaskOptions options;
  auto loaded = awaitReply<std::shared_ptr<fskit::Volume>>(
      "loadResource", [&](auto reply) { fileSystem.loadResource(resource, options, reply); });
  if (!loaded) return fail(command.source + ": " + loaded.error().localizedDescription());
  auto volume = *loaded;
  auto& operations = dynamic_cast<fskit::VolumeOperations&>(*volume);
  auto root = awaitReply<fskit::ItemPointer>("activate", [&](auto reply) { operations.activate(options, reply); });
  if (!root) return fail("activate: " + root.error().localizedDescription());
  (void)awaitReply<void>("mount", [&](auto reply) { operations.mount(options, reply); });
  const bool readOnly = (operations.requestedMountOptions() & fskit::MountOption::readOnly) != 0;

  fusehost::FuseHost host(volume, *root);
  std::string mountOptions = "fsname=" + uuid + ",subtype=" + std::string(fsmodule::kFileSystemTypeName) +
                             ",default_permissions";
  if (geteuid() == 0) mountOptions += ",allow_other";
  if (readOnly) mountOptions += ",ro";
  for (const auto& o : command.mountOptions) mountOptions += "," + o;
  std::vector<std::string> words{kProgram, "-o", mountOptions};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  fuse_args args = FUSE_ARGS_INIT(int(argv.size()), argv.data());
  fuse_session* session = fuse_session_new(&args, &fusehost::FuseHost::operations(),
                                           sizeof(fuse_lowlevel_ops), &host);
  fuse_opt_free_args(&args);
  if (!session) return fail("could not start a FUSE session (" + mountOptions + ")");
  // The record is there before the mount: whoever sees the mount finds it.
  fusehost::writeMountRecord(uuid, fusehost::recordOfThisHost(source.string(), mountPoint.string(), probed->name));
  if (fuse_set_signal_handlers(session) != 0 || fuse_session_mount(session, mountPoint.c_str()) != 0) {
    fusehost::removeMountRecord(uuid, mountPoint.string());
    fuse_session_destroy(session);
    host.finish();
    return fail("could not mount at " + mountPoint.string());
  }
  // A repair started at load writes under the mount while it runs.
  host.attach(session, fsmodule::RunningRepairs::shared().isRunning(probed->containerID->uuid));
  std::fprintf(stderr, "%s: %s mounted at %s (%s)\n", kProgram, source.c_str(), mountPoint.c_str(),
               readOnly ? "read-only" : "writable");
  if (!command.foreground) detach(command, uuid);
  report(channel, 0);

  // One thread serves the session: a request that may wait long runs aside
  // (fuse_host.h).
  const int loop = fuse_session_loop(session);
  host.settle();
  fuse_session_unmount(session);
  fuse_remove_signal_handlers(session);
  fuse_session_destroy(session);
  host.finish();
  (void)awaitReply<void>("unloadResource", [&](auto reply) { fileSystem.unloadResource(resource, options, reply); });
  fusehost::removeMountRecord(uuid, mountPoint.string());
  return loop == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  auto command = fusehost::parseHostCommand(std::vector<std::string>(argv + 1, argv + argc));
  if (!command) {
    std::fprintf(stderr, "%s: %s\n%s", kProgram, command.error().c_str(), fusehost::kUsage.data());
    return 2;
  }
  if (command->help) {
    std::fputs(fusehost::kUsage.data(), stdout);
    return 0;
  }
  if (command->foreground) {
    int none = -1;
    return serve(*command, none);
  }

  // Forked before any thread exists: the child serves, the parent waits for
  // its word that the volume is mounted.
  int channel[2];
  if (pipe(channel) != 0) return fail(std::strerror(errno));
  const pid_t child = fork();
  if (child < 0) return fail(std::strerror(errno));
  if (child == 0) {
    close(channel[0]);
    int parent = channel[1];
    const int status = serve(*command, parent);
    report(parent, uint8_t(status == 0 ? 0 : 1));
    return status;
  }
  close(channel[1]);
  uint8_t status = 1;
  if (read(channel[0], &status, 1) != 1) status = 1;
  return status;
}
