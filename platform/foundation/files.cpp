/*
 * Reads and writes whole files through POSIX descriptors and reports failures as Cocoa file errors
 * built from errno. A write keeps a fixed order: create a uniquely named temporary file, write,
 * sync, close, rename, then sync the directory. Up to the rename the destination is untouched, and
 * a failure removes the temporary file.
 */
#include "foundation/files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>

namespace foundation {

namespace {

constexpr int kNewFileMode = 0666;  // the umask and default ACLs narrow it
constexpr int kTemporaryNameAttempts = 64;

std::mutex hookMutex;
std::function<void(const std::filesystem::path&)> beforeRenameHook;

// Closes a descriptor on every path out of a function.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { close(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closing can report a late write failure (for example on a network
  // volume), so the writer checks it.
  int close() {
    int result = 0;
    if (fd_ >= 0) result = ::close(fd_);
    // Forgetting the number keeps the destructor from closing it again, when it might already
    // belong to another open file.
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

std::string randomSuffix() {
  uint64_t value = 0;
  if (getrandom(&value, sizeof value, 0) != sizeof value) {
    static std::atomic<uint64_t> counter{0};
    // The process id fills the upper half and the counter the lower, so the fallback differs
    // between processes and between calls.
    value = (uint64_t(getpid()) << 32) ^ ++counter;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

int writeAll(int fd, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // A write may take fewer bytes than asked, so the loop goes on from where it stopped; a signal
    // before any byte went out just repeats the call.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += size_t(n);
  }
  return 0;
}

void runBeforeRenameHook(const std::filesystem::path& temporary) {
  std::function<void(const std::filesystem::path&)> hook;
  {
    std::lock_guard lock(hookMutex);
    // The copy is called unlocked, so a hook may itself replace or remove the hook.
    hook = beforeRenameHook;
  }
  if (hook) hook(temporary);
}

void syncDirectory(const std::filesystem::path& directory) {
  Descriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) ::fsync(fd.get());  // durability only; the rename already happened
}

}  // namespace

Status createDirectories(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) return failure(Error::fileWrite(error.value()));
  return {};
}

Result<Data> readFile(const std::filesystem::path& path) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return failure(Error::fileRead(errno));
  Data data;
  struct stat info {};
  // The size is just a hint for reserving: the file may change meanwhile, and special files may
  // report zero, so reading goes on until read returns 0.
  if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    data.reserve(size_t(info.st_size));
  }
  uint8_t chunk[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(Error::fileRead(errno));
    }
    if (n == 0) break;
    data.insert(data.end(), chunk, chunk + n);
  }
  return data;
}

Status writeFileAtomically(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  const auto directory = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::string base(1, '.');
  base += path.filename().string();
  base += '.';

  std::filesystem::path temporary;
  // Starting at EEXIST lets the loop begin. O_EXCL refuses an existing name, which leads to a new
  // suffix; any other error ends the loop at once.
  int openError = EEXIST;
  int fd = -1;
  for (int attempt = 0; attempt < kTemporaryNameAttempts && openError == EEXIST; ++attempt) {
    temporary = directory / (base + randomSuffix() + ".tmp");
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, kNewFileMode);
    openError = fd < 0 ? errno : 0;
  }
  if (fd < 0) return failure(Error::fileWrite(openError));

  Descriptor file(fd);
  int error = writeAll(file.get(), bytes);
  // Synced before the rename, or a crash could leave the new name pointing at incomplete contents.
  if (error == 0 && ::fsync(file.get()) != 0) error = errno;
  if (file.close() != 0 && error == 0) error = errno;
  if (error == 0) {
    runBeforeRenameHook(temporary);
    if (::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  }
  if (error != 0) {
    ::unlink(temporary.c_str());
    return failure(Error::fileWrite(error));
  }
  syncDirectory(directory);
  return {};
}

void setBeforeAtomicRenameForTesting(std::function<void(const std::filesystem::path&)> hook) {
  std::lock_guard lock(hookMutex);
  beforeRenameHook = std::move(hook);
}

}  // namespace foundation
