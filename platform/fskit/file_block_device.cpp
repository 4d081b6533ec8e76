#include "fskit/file_block_device.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fskit/errors.h"

namespace fskit {

namespace {

constexpr uint64_t kDefaultBlockSize = 512;

// The bytes of [offset, offset + length) that lie inside a device of `size`.
size_t clip(uint64_t size, uint64_t offset, size_t length) {
  if (offset >= size) return 0;
  return size_t(std::min<uint64_t>(length, size - offset));
}

}  // namespace

foundation::Result<std::shared_ptr<FileBlockDevice>> FileBlockDevice::open(
    const std::filesystem::path& path, Options options) {
  int fd = ::open(path.c_str(), (options.writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return foundation::failure(errorForPOSIXError(errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    int error = errno;
    ::close(fd);
    return foundation::failure(errorForPOSIXError(error));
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
