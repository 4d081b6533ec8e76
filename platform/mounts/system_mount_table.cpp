#include "mounts/system_mount_table.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

#include "foundation/uuid.h"
#include "process/run_command.h"

namespace mounts {

namespace {

namespace fs = std::filesystem;

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The mount whose mount point is the longest prefix of `path`: the file
// system that holds it.
const MountEntry* findContainingMount(const std::vector<MountEntry>& entries, const std::string& path) {
  const MountEntry* found = nullptr;
  for (const auto& entry : entries) {
    const std::string& point = entry.mountPoint;
    bool holds = path == point ||
                 (path.starts_with(point) && (point.ends_with('/') || path[point.size()] == '/'));
    if (holds && (!found || point.size() >= found->mountPoint.size())) found = &entry;
  }
  return found;
}

// udev escapes label bytes outside its safe set as \xNN.
std::string unescapeLink(const std::string& name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x' && std::isxdigit(static_cast<unsigned char>(name[i + 2])) &&
        std::isxdigit(static_cast<unsigned char>(name[i + 3]))) {
      out.push_back(static_cast<char>(std::stoi(name.substr(i + 2, 2), nullptr, 16)));
      i += 3;
    } else {
      out.push_back(name[i]);
    }
  }
  return out;
}

// The name of the link in `directory` that leads to `device`, unescaped.
std::optional<std::string> linkTo(const fs::path& directory, const std::string& device) {
  std::error_code error;
  fs::path target = fs::canonical(device, error);
  if (error) return std::nullopt;
  for (const auto& link : fs::directory_iterator(directory, error)) {
    std::error_code linkError;
    if (fs::canonical(link.path(), linkError) == target && !linkError) return unescapeLink(link.path().filename());
  }
  return std::nullopt;
}

foundation::Error notAMountPoint(const std::string& path) {
  return {std::string(foundation::kPOSIXErrorDomain), EINVAL, path + ": not a mount point"};
}

class PollWatch : public MountTable::Watch {
 public:
  PollWatch(const std::string& mountinfo, std::function<void()> changed)
      : table_(open(mountinfo.c_str(), O_RDONLY | O_CLOEXEC)), stop_(eventfd(0, EFD_CLOEXEC)) {
    thread_ = std::thread([this, changed = std::move(changed)] {
      while (true) {
        pollfd fds[2] = {{table_, POLLPRI, 0}, {stop_, POLLIN, 0}};
        int ready = poll(fds, table_ >= 0 ? 2 : 1, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || (fds[1].revents & POLLIN)) return;
        if (fds[0].revents & (POLLPRI | POLLERR)) {
          lseek(table_, 0, SEEK_SET);  // re-arms the change mark
          char buffer[4096];
          while (read(table_, buffer, sizeof buffer) > 0) {
          }
          changed();
        }
      }
    });
  }
  ~PollWatch() override {
    uint64_t one = 1;
    (void)!write(stop_, &one, sizeof one);
    thread_.join();
    if (table_ >= 0) close(table_);
    close(stop_);
  }

 private:
  int table_;
  int stop_;
  std::thread thread_;
};

}  // namespace

SystemMountTable::SystemMountTable(std::string mountinfo, std::string diskLinks)
    : mountinfo_(std::move(mountinfo)), diskLinks_(std::move(diskLinks)) {}

std::vector<MountEntry> SystemMountTable::entries() { return parseMountinfo(readWhole(mountinfo_)); }

int SystemMountTable::statfs(const std::string& path, Statfs& out) {
  struct statvfs info {};
  if (statvfs(path.c_str(), &info) != 0) return -1;
  auto table = entries();
  const MountEntry* entry = findContainingMount(table, path);
  if (!entry) {
    errno = ENOENT;
    return -1;
  }
  out.f_bsize = static_cast<uint32_t>(info.f_frsize ? info.f_frsize : info.f_bsize);
  out.f_blocks = info.f_blocks;
  out.f_bfree = info.f_bfree;
  out.f_bavail = info.f_bavail;
  out.f_flags = (info.f_flag & ST_RDONLY) ? MNT_RDONLY : 0;
  setTypeName(out, entry->typeName());
  return 0;
}

foundation::Result<VolumeValues> SystemMountTable::readVolumeValues(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return foundation::failure(foundation::Error::posix(errno));
  auto table = entries();
  const MountEntry* entry = findMountAt(table, path);
  if (!entry) return foundation::failure(notAMountPoint(path));
  VolumeValues values;
  if (foundation::UUID::fromString(entry->source)) {
    values.uuidString = entry->source;
  } else if (entry->source.starts_with('/')) {
    values.uuidString = linkTo(fs::path(diskLinks_) / "by-uuid", entry->source);
    values.name = linkTo(fs::path(diskLinks_) / "by-label", entry->source);
  }
  return values;
}

foundation::Status SystemMountTable::unmountAndEject(const std::string& path) {
  auto table = entries();
  const MountEntry* entry = findMountAt(table, path);
  if (!entry) return foundation::failure(notAMountPoint(path));
  std::vector<std::string> argv = entry->fsType.starts_with("fuse")
                                      ? std::vector<std::string>{"fusermount3", "-u", path}
                                      : std::vector<std::string>{"umount", path};
  auto result = process::runCommand(argv);
  if (!result) return foundation::failure(result.error());
  if (result->exitCode != 0) {
    std::string text = process::failureText(argv, *result);
    int number = text.find("busy") != std::string::npos ? EBUSY : EIO;
    return foundation::failure({std::string(foundation::kPOSIXErrorDomain), number, text});
  }
  return {};
}

std::unique_ptr<MountTable::Watch> SystemMountTable::watch(std::function<void()> changed) {
  return std::make_unique<PollWatch>(mountinfo_, std::move(changed));
}

}  // namespace mounts
