/*
 * Keeps one small text file per mount, named from the UUID and the mount point, so that writer,
 * reader and remover reach it without an index. The host fills in its own pid and start time and
 * writes the file; later lookups start from a mount table entry, read the file back and compare
 * both numbers with /proc. Each lookup reads the disk anew, as nothing is cached here.
 */
#include "mount_record.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "foundation/uuid.h"

namespace fusehost {

namespace fs = std::filesystem;

fs::path runtimeDirectory() {
  // A variable that is set but empty counts as unset. Host and readers must resolve the same
  // directory, or the records are not found.
  if (const char* set = std::getenv(kRuntimeEnvironment); set && *set) return set;
  if (geteuid() == 0) return "/run/varnontfs";
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
    return fs::path(runtime) / "varnontfs";
  return fs::temp_directory_path() / ("varnontfs-" + std::to_string(geteuid()));
}

namespace {

// FNV-1a: the mount point's part of a record's name.
std::string mountPointKey(const std::string& mountPoint) {
  // The key depends on the exact spelling, so "/mnt/a" and "/mnt/a/" name different records.
  // Sixteen hex digits and the terminating NUL fill text.
  uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : mountPoint) hash = (hash ^ c) * 0x100000001b3ull;
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

std::optional<fs::path> recordPath(const std::string& uuid, const std::string& mountPoint) {
  // Only a UUID names a record: no path can be smuggled in.
  if (!foundation::UUID::fromString(uuid)) return std::nullopt;
  return runtimeDirectory() / (uuid + "-" + mountPointKey(mountPoint) + ".mount");
}

template <class Number>
bool parseNumber(const std::string& text, Number& out) {
  // The whole text must be the number: "12x", " 12" and an empty line all fail.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

// The process's state and start time from /proc/<pid>/stat; none when it
// does not exist.
struct ProcessStat {
  char state = '?';
  uint64_t started = 0;
};

std::optional<ProcessStat> processStat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  // The name (field 2) may hold spaces and parentheses: the fields after it
  // start behind its last ')'.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  ProcessStat stat;
  std::string field;
  // The state is field 3, the first after the name; the loop then skips eighteen fields to reach
  // the start time.
  fields >> stat.state;
  // Fields 4 to 21, then the start time (22).
  for (int i = 4; i <= 21 && fields >> field; ++i) {
  }
  if (!(fields >> stat.started)) return std::nullopt;
  return stat;
}

}  // namespace

MountRecord recordOfThisHost(std::string device, std::string mountPoint, std::string label) {
  MountRecord record{std::move(device), std::move(mountPoint), std::move(label), getpid(), 0};
  // When /proc cannot be read, started stays 0 and the record is still returned.
  if (auto stat = processStat(record.pid)) record.started = stat->started;
  return record;
}

bool writeMountRecord(const std::string& uuid, const MountRecord& record) {
  auto path = recordPath(uuid, record.mountPoint);
  if (!path) return false;
  std::error_code error;
  fs::create_directories(path->parent_path(), error);
  // The text goes to a neighbour in the same directory and is then renamed over the record, so a
  // reader meets the old record or the new one, not a half-written one. The inner block closes the
  // stream before the rename.
  const fs::path partial = path->string() + ".partial";
  {
    std::ofstream out(partial, std::ios::trunc);
    out << record.device << '\n'
        << record.mountPoint << '\n'
        << record.label << '\n'
        << record.pid << '\n'
        << record.started << '\n';
    if (!out) return false;
  }
  fs::rename(partial, *path, error);
  return !error;
}

void removeMountRecord(const std::string& uuid, const std::string& mountPoint) {
  if (auto path = recordPath(uuid, mountPoint)) {
    std::error_code error;
    fs::remove(*path, error);
  }
}

std::optional<MountRecord> readMountRecord(const std::string& uuid, const std::string& mountPoint) {
  auto path = recordPath(uuid, mountPoint);
  if (!path) return std::nullopt;
  std::ifstream in(*path);
  MountRecord record;
  std::string pid, started;
  // The lines are read in the order writeMountRecord puts them. Comparing the stored mount point
  // rejects a record whose path merely has the same hash.
  if (!std::getline(in, record.device) || !std::getline(in, record.mountPoint) || !std::getline(in, record.label) ||
      !std::getline(in, pid) || !std::getline(in, started) || !parseNumber(pid, record.pid) ||
      !parseNumber(started, record.started) || record.mountPoint != mountPoint)
    return std::nullopt;
  return record;
}

std::optional<MountRecord> recordOfMount(const mounts::MountEntry& entry) {
  // A source that is no UUID, such as "/dev/sda1", ends in recordPath before any file is opened.
  return readMountRecord(entry.source, entry.mountPoint);
}

std::optional<std::string> deviceOfMount(const mounts::MountEntry& entry) {
  auto record = recordOfMount(entry);
  if (!record) return std::nullopt;
  return record->device;
}

bool hostRunning(const MountRecord& record) {
  // To kill, zero and negative numbers mean process groups, so they must not reach it.
  if (record.pid <= 0) return false;
  // Signal 0 delivers nothing and only tests for the process. Only ESRCH proves it gone: EPERM
  // means that it exists under another user.
  if (kill(record.pid, 0) != 0 && errno == ESRCH) return false;
  auto stat = processStat(record.pid);
  if (!stat) return false;
  // A process that has ended but was not yet reaped counts as ended.
  return stat->state != 'Z' && stat->state != 'X' && stat->started == record.started;
}

std::optional<mounts::FuseServer> HostRecords::serverOf(const mounts::MountEntry& entry) {
  auto record = recordOfMount(entry);
  if (!record) return std::nullopt;
  std::optional<std::string> name;
  if (!record->label.empty()) name = record->label;
  // A host that has ended is still reported, with false, while its record remains.
  return mounts::FuseServer{std::move(name), hostRunning(*record)};
}

void HostRecords::forget(const mounts::MountEntry& entry) { removeMountRecord(entry.source, entry.mountPoint); }

diskarb::HostBackend::Configuration diskArbitrationConfiguration(const std::string& hostProgram) {
  diskarb::HostBackend::Configuration c;
  // The order matches parseHostCommand's positionals: source first, then mount point.
  c.mountCommand = {hostProgram, "{device}", "{mountpoint}"};
  c.deviceOf = deviceOfMount;
  return c;
}

}  // namespace fusehost
