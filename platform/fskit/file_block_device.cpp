#include "fskit/file_block_device.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "fskit/errors.h"

namespace fskit {

namespace {

constexpr uint64_t kDefaultBlockSize = 512;

// The bytes of [offset, offset + length) that lie inside a device of `size`.
size_t clip(uint64_t size, uint64_t offset, size_t length) {
  if (offset >= size) return 0;
  return size_t(std::min<uint64_t>(length, size - offset));
}

// Holds the open device against other mounts: O_EXCL makes the kernel refuse
// a second exclusive opener of a block device node (ntfs-3g and kernel mounts
// are such openers); the lock keeps our own mounts apart on image files and
// device nodes alike. A reader does not keep the node exclusively, but is
// refused while an exclusive holder has it. Takes `fd` over: returns the
// descriptor to keep (`fd` or its exclusive replacement), or the errno with
// every descriptor closed.
tl::expected<int, int> claim(int fd, const std::filesystem::path& path, int flags, bool blockDevice,
                             bool writable) {
  auto refuse = [&](int error) {
    ::close(fd);
    return tl::unexpected(error);
  };
  if (blockDevice) {
    int exclusive = ::open(path.c_str(), (writable ? flags : O_RDONLY | O_CLOEXEC) | O_EXCL);
    if (exclusive < 0) return refuse(errno);
    if (writable) std::swap(fd, exclusive);
    ::close(exclusive);
  }
  while (::flock(fd, (writable ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    if (errno != EINTR) return refuse(errno == EWOULDBLOCK ? EBUSY : errno);
  }
  return fd;
}

}  // namespace

foundation::Result<std::shared_ptr<FileBlockDevice>> FileBlockDevice::open(
    const std::filesystem::path& path, Options options) {
  const int flags = (options.writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY;
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return foundation::failure(errorForPOSIXError(errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    int error = errno;
    ::close(fd);
    return foundation::failure(errorForPOSIXError(error));
  }
  if (options.claim && (S_ISBLK(info.st_mode) || S_ISREG(info.st_mode))) {
    auto held = claim(fd, path, flags, S_ISBLK(info.st_mode), options.writable);
    if (!held) return foundation::failure(errorForPOSIXError(held.error()));
    fd = *held;
  }
  uint64_t size = 0;
  uint64_t blockSize = options.blockSize;
  if (S_ISBLK(info.st_mode)) {
    int logical = 0;
    if (::ioctl(fd, BLKGETSIZE64, &size) != 0 || ::ioctl(fd, BLKSSZGET, &logical) != 0) {
      int error = errno;
      ::close(fd);
      return foundation::failure(errorForPOSIXError(error));
    }
    if (blockSize == 0) blockSize = uint64_t(logical);
  } else if (S_ISREG(info.st_mode)) {
    size = uint64_t(info.st_size);
  } else {
    ::close(fd);
    return foundation::failure(errorForPOSIXError(ENODEV));
  }
  if (blockSize == 0) blockSize = kDefaultBlockSize;
  std::string name = options.bsdName.empty() ? path.filename().string() : options.bsdName;
  return std::make_shared<FileBlockDevice>(fd, size, blockSize, options.writable, std::move(name));
}

FileBlockDevice::~FileBlockDevice() { ::close(fd_); }

foundation::Status FileBlockDevice::flush() {
  if (!writable_) return {};
  while (::fdatasync(fd_) != 0) {
    if (errno != EINTR) return foundation::failure(errorForPOSIXError(errno));
  }
  return {};
}

foundation::Result<size_t> FileBlockDevice::read(void* into, uint64_t startingAt, size_t length) {
  size_t wanted = clip(size_, startingAt, length);
  size_t done = 0;
  while (done < wanted) {
    ssize_t n = ::pread(fd_, static_cast<uint8_t*>(into) + done, wanted - done, off_t(startingAt + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return foundation::failure(errorForPOSIXError(errno));
    }
    if (n == 0) break;  // the file shrank under us
    done += size_t(n);
  }
  return done;
}

foundation::Result<size_t> FileBlockDevice::write(const void* from, uint64_t startingAt, size_t length) {
  if (!writable_) return foundation::failure(errorForPOSIXError(EROFS));
  size_t wanted = clip(size_, startingAt, length);
  size_t done = 0;
  while (done < wanted) {
    ssize_t n = ::pwrite(fd_, static_cast<const uint8_t*>(from) + done, wanted - done,
                         off_t(startingAt + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return foundation::failure(errorForPOSIXError(errno));
    }
    done += size_t(n);
  }
  return done;
}

}  // namespace fskit
