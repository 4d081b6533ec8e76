/*
 * Keeps a small text file per volume UUID that ties a mount the kernel lists to the device behind
 * it. Writing, reading and removing go through recordPath, which works out the directory again on
 * each call, so writer and reader must resolve the same runtime directory to meet at one file.
 * deviceOfMount is the reading end, handed to DiskArbitration's backend as a callback.
 */
#include "mount_record.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "foundation/uuid.h"

namespace fusehost {

namespace fs = std::filesystem;

fs::path runtimeDirectory() {
  if (const char* set = std::getenv(kRuntimeEnvironment); set && *set) return set;
  if (geteuid() == 0) return "/run/varnontfs";
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
    return fs::path(runtime) / "varnontfs";
  return fs::temp_directory_path() / ("varnontfs-" + std::to_string(geteuid()));
}

namespace {

std::optional<fs::path> recordPath(const std::string& uuid) {
  // Only a UUID names a record: no path can be smuggled in.
  if (!foundation::UUID::fromString(uuid)) return std::nullopt;
  return runtimeDirectory() / (uuid + ".mount");
}

}  // namespace

bool writeMountRecord(const std::string& uuid, const MountRecord& record) {
  auto path = recordPath(uuid);
  if (!path) return false;
  // This error is not checked after creating the directory: without one the stream below fails to
  // open, and that returns false.
  std::error_code error;
  fs::create_directories(path->parent_path(), error);
  const fs::path partial = path->string() + ".partial";
  {
    std::ofstream out(partial, std::ios::trunc);
    out << record.device << '\n' << record.mountPoint << '\n';
    if (!out) return false;
  }
  // The rename replaces an older record in one step, so a reader does not meet a half-written one
  // under the final name.
  fs::rename(partial, *path, error);
  return !error;
}

void removeMountRecord(const std::string& uuid) {
  if (auto path = recordPath(uuid)) {
    std::error_code error;
    fs::remove(*path, error);
  }
}

std::optional<MountRecord> readMountRecord(const std::string& uuid) {
  auto path = recordPath(uuid);
  if (!path) return std::nullopt;
  std::ifstream in(*path);
  MountRecord record;
  if (!std::getline(in, record.device) || !std::getline(in, record.mountPoint)) return std::nullopt;
  return record;
}

std::optional<std::string> deviceOfMount(const mounts::MountEntry& entry) {
  auto record = readMountRecord(entry.source);
  // A source such as /dev/sdb1 is no UUID and yields no record; the mount point must match as
  // well, as a UUID names the volume and not the mount.
  if (!record || record->mountPoint != entry.mountPoint) return std::nullopt;
  return record->device;
}

diskarb::HostBackend::Configuration diskArbitrationConfiguration(const std::string& hostProgram) {
  diskarb::HostBackend::Configuration c;
  c.mountCommand = {hostProgram, "{device}", "{mountpoint}"};
  c.deviceOf = deviceOfMount;
  return c;
}

}  // namespace fusehost
