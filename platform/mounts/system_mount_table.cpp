/*
 * Answers each question about a mount by reading the mountinfo text afresh and picking the entry
 * that fits the path, so no parsed table is kept between calls. What does outlive a call is the
 * size questions, found by path and source under queriesMutex_, each with a mutex of its own:
 * statfs() fills them through sizes(), and disconnected() reads the last error back. A FUSE server
 * known to have ended settles both before the volume's answer matters. A watch runs a thread that
 * calls back into the table through disconnectedIds(), so that path can run beside a caller's.
 */
#include "mounts/system_mount_table.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <set>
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

// A file that cannot be opened gives an empty string, so a missing mount table reads as one
// without lines.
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
    // The character after the prefix must be a slash: "/media/a" does not hold "/media/ab", whose
    // character 8 is 'b'. "/" ends with a slash itself and so holds every absolute path.
    bool holds = path == point ||
                 (path.starts_with(point) && (point.ends_with('/') || path[point.size()] == '/'));
    // With >= the later of two equally long mount points wins, which is the upper one where mounts
    // are stacked.
    if (holds && (!found || point.size() >= found->mountPoint.size())) found = &entry;
  }
  return found;
}

// udev escapes label bytes outside its safe set as \xNN.
std::string unescapeLink(const std::string& name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    // Both digits must lie inside the name; a sequence cut short or with other characters is
    // copied as written.
    if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x' && std::isxdigit(static_cast<unsigned char>(name[i + 2])) &&
        std::isxdigit(static_cast<unsigned char>(name[i + 3]))) {
      // For "My\x20Disk" the digits "20" give 0x20 = 32, a space. The index then moves on by 3 and
      // the loop adds the fourth step.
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
  // Both sides are resolved to their final file, so a device given through a link of its own still
  // matches.
  fs::path target = fs::canonical(device, error);
  if (error) return std::nullopt;
  for (const auto& link : fs::directory_iterator(directory, error)) {
    // Kept apart from `error` so that a dangling link is passed over and the search goes on.
    std::error_code linkError;
    if (fs::canonical(link.path(), linkError) == target && !linkError) return unescapeLink(link.path().filename());
  }
  return std::nullopt;
}

foundation::Error notAMountPoint(const std::string& path) {
  return {std::string(foundation::kPOSIXErrorDomain), EINVAL, path + ": not a mount point"};
}

// Calls `changed` from its own thread, once per wake even when the table and the servers changed
// together. The destructor joins that thread, so `changed` must not destroy the watch.
class PollWatch : public MountTable::Watch {
 public:
  // `disconnected`, when given, is looked at every second; a change of what
  // it gives signals too.
  PollWatch(const std::string& mountinfo, std::function<void()> changed,
            std::function<std::set<int>()> disconnected)
      : table_(open(mountinfo.c_str(), O_RDONLY | O_CLOEXEC)), stop_(eventfd(0, EFD_CLOEXEC)) {
    // What is disconnected now is the start: a change after watch() returns
    // signals.
    std::set<int> start = disconnected ? disconnected() : std::set<int>{};
    thread_ = std::thread([this, changed = std::move(changed), disconnected = std::move(disconnected),
                           seen = std::move(start)]() mutable {
      while (true) {
        // When the table could not be opened only the first entry is polled; the second keeps
        // revents 0, and the watch goes on with the servers alone.
        pollfd fds[2] = {{stop_, POLLIN, 0}, {table_, POLLPRI, 0}};
        int ready = poll(fds, table_ >= 0 ? 2 : 1, disconnected ? kServerCheckMilliseconds : -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || (fds[0].revents & POLLIN)) return;
        bool signal = false;
        if (fds[1].revents & (POLLPRI | POLLERR)) {
          lseek(table_, 0, SEEK_SET);  // re-arms the change mark
          char buffer[4096];
          while (read(table_, buffer, sizeof buffer) > 0) {
          }
          signal = true;
        }
        if (disconnected) {
          std::set<int> now = disconnected();
          signal = signal || now != seen;
          seen = std::move(now);
        }
        if (signal) changed();
      }
    });
  }
  ~PollWatch() override {
    // A nonzero eventfd counter makes poll() report POLLIN, which ends the loop. The descriptors
    // are closed after the join, since the thread uses them until then.
    uint64_t one = 1;
    (void)!write(stop_, &one, sizeof one);
    thread_.join();
    if (table_ >= 0) close(table_);
    close(stop_);
  }

 private:
  static constexpr int kServerCheckMilliseconds = 1000;

  int table_;
  int stop_;
  std::thread thread_;
};

bool isFuse(const MountEntry& entry) { return entry.fsType.starts_with("fuse"); }

}  // namespace

// How long a rescan waits for a volume's sizes before it takes the last
// ones: longer than any volume that answers at all takes.
constexpr auto kSizeWait = std::chrono::milliseconds(200);
// Questions kept for mounts that are gone, at most (their last answers
// serve a volume mounted again at the same place).
constexpr size_t kKeptQuestions = 64;

struct SystemMountTable::SizeAnswer {
  int error = 0;  // the question's errno, or 0
  struct statvfs info {};
};

// The questions of one mount: at most one is asked at a time, by a thread
// that may wait on the volume as long as it takes.
struct SystemMountTable::SizeQuery {
  std::mutex mutex;
  std::condition_variable answered;
  bool asking = false;
  uint64_t answers = 0;
  std::optional<SizeAnswer> last;
};

SystemMountTable::SystemMountTable(std::string mountinfo, std::string diskLinks, std::shared_ptr<FuseServers> servers)
    : mountinfo_(std::move(mountinfo)), diskLinks_(std::move(diskLinks)), servers_(std::move(servers)) {}

SystemMountTable::~SystemMountTable() = default;

// Read anew at each call; pointers into the result last only as long as the caller's vector.
std::vector<MountEntry> SystemMountTable::entries() { return parseMountinfo(readWhole(mountinfo_)); }

std::optional<SystemMountTable::SizeAnswer> SystemMountTable::sizes(const std::string& path, const MountEntry& entry) {
  const std::string key = path + '\n' + entry.source;
  std::shared_ptr<SizeQuery> query;
  {
    std::lock_guard lock(queriesMutex_);
    auto& slot = queries_[key];
    if (!slot) slot = std::make_shared<SizeQuery>();
    query = slot;
    if (queries_.size() > kKeptQuestions) {
      for (auto it = queries_.begin(); it != queries_.end() && queries_.size() > kKeptQuestions;) {
        std::lock_guard held(it->second->mutex);
        it = it->second->asking || it->first == key ? std::next(it) : queries_.erase(it);
      }
    }
  }
  std::unique_lock lock(query->mutex);
  // A caller that finds a question under way skips the wait and takes the last answer at once.
  if (!query->asking) {
    // A question still unanswered is not asked again: its thread waits on
    // the volume already.
    query->asking = true;
    // The wait compares this count, not `asking`: another caller may have started the next
    // question before this one wakes, and `asking` would be true again.
    const uint64_t before = query->answers;
    // The thread is detached and may outlast the table, so it holds its own copy of the path and a
    // share of the query, and never touches `this`.
    std::thread([query, path] {
      SizeAnswer answer;
      if (statvfs(path.c_str(), &answer.info) != 0) answer.error = errno;
      std::lock_guard done(query->mutex);
      query->last = answer;
      query->asking = false;
      ++query->answers;
      query->answered.notify_all();
    }).detach();
    // The lock is held from the check of `asking` until the wait releases it, so the answer cannot
    // be stored and announced before the wait begins.
    query->answered.wait_for(lock, kSizeWait, [&] { return query->answers != before; });
  }
  return query->last;
}

// A FUSE mount without a recorded server counts as not ended.
bool SystemMountTable::serverEnded(const MountEntry& entry) {
  if (!servers_ || !isFuse(entry)) return false;
  auto server = servers_->serverOf(entry);
  return server && !server->running;
}

bool SystemMountTable::disconnected(const MountEntry& entry) {
  if (!isFuse(entry)) return false;
  if (serverEnded(entry)) return true;
  std::shared_ptr<SizeQuery> query;
  {
    std::lock_guard lock(queriesMutex_);
    // The same key as in sizes(), with the mount point as the path. Nothing is asked here: without
    // an earlier question the mount counts as connected.
    auto found = queries_.find(entry.mountPoint + '\n' + entry.source);
    if (found == queries_.end()) return false;
    query = found->second;
  }
  std::lock_guard lock(query->mutex);
  return query->last && query->last->error == ENOTCONN;
}

std::set<int> SystemMountTable::disconnectedIds() {
  std::set<int> ids;
  for (const auto& entry : entries())
    if (disconnected(entry)) ids.insert(entry.mountId);
  return ids;
}

int SystemMountTable::statfs(const std::string& path, Statfs& out) {
  auto table = entries();
  const MountEntry* entry = findContainingMount(table, path);
  if (!entry) {
    errno = ENOENT;
    return -1;
  }
  if (serverEnded(*entry)) {
    errno = ENOTCONN;
    return -1;
  }
  auto answer = sizes(path, *entry);
  if (answer && answer->error) {
    errno = answer->error;
    return -1;
  }
  out = Statfs{};
  if (answer) {
    const struct statvfs& info = answer->info;
    // POSIX counts f_blocks, f_bfree and f_bavail in units of f_frsize, so that is the block size
    // to report; f_bsize stands in where f_frsize is 0.
    out.f_bsize = static_cast<uint32_t>(info.f_frsize ? info.f_frsize : info.f_bsize);
    out.f_blocks = info.f_blocks;
    out.f_bfree = info.f_bfree;
    out.f_bavail = info.f_bavail;
  }
  // The flags come from the table, as the platform keeps them.
  out.f_flags = entry->readOnly() ? MNT_RDONLY : 0;
  setTypeName(out, entry->typeName());
  return 0;
}

foundation::Result<VolumeValues> SystemMountTable::readVolumeValues(const std::string& path) {
  auto table = entries();
  const MountEntry* entry = findMountAt(table, path);
  if (!entry) return foundation::failure(notAMountPoint(path));
  VolumeValues values;
  // A source that is neither a UUID nor an absolute path, such as "none" for a tmpfs, leaves both
  // values empty, which is still a success.
  if (foundation::UUID::fromString(entry->source)) {
    values.uuidString = entry->source;
    if (servers_ && isFuse(*entry)) {
      if (auto server = servers_->serverOf(*entry)) values.name = server->volumeName;
    }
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
  // Decided once, before the command runs, because the same answer chooses "-z" here and whether
  // the server is forgotten below.
  const bool detach = disconnected(*entry);
  std::vector<std::string> argv;
  if (!isFuse(*entry)) {
    argv = {"umount", path};
  } else if (detach) {
    argv = {"fusermount3", "-u", "-z", path};
  } else {
    argv = {"fusermount3", "-u", path};
  }
  auto result = process::runCommand(argv);
  if (!result) return foundation::failure(result.error());
  if (result->exitCode != 0) {
    std::string text = process::failureText(argv, *result);
    // The errno comes from the failure text: "busy" anywhere in it gives EBUSY, anything else EIO.
    int number = text.find("busy") != std::string::npos ? EBUSY : EIO;
    return foundation::failure({std::string(foundation::kPOSIXErrorDomain), number, text});
  }
  if (detach && servers_) servers_->forget(*entry);
  return {};
}

std::unique_ptr<MountTable::Watch> SystemMountTable::watch(std::function<void()> changed) {
  std::function<std::set<int>()> disconnected;
  // Without servers the function stays empty, and the watch then sleeps without a timeout until
  // the kernel signals.
  if (servers_) disconnected = [this] { return disconnectedIds(); };
  return std::make_unique<PollWatch>(mountinfo_, std::move(changed), std::move(disconnected));
}

}  // namespace mounts
