// A block device over an image file or a real block device node. Its size is
// fixed when it is opened; transfers past the end come back short. A flush is
// fdatasync of the descriptor, which for a block device node also empties
// the disk's volatile write cache.
//
// Opened with `claim`, the device is held against other mounts for as long
// as it is open: a writer alone (O_EXCL on a block device node, an exclusive
// lock on the file), readers together (a shared lock). A conflicting holder
// fails the open with EBUSY.
#pragma once

#include <filesystem>
#include <memory>

#include "fskit/resource.h"

namespace fskit {

class FileBlockDevice final : public BlockDeviceResource {
 public:
  struct Options {
    bool writable = false;
    // 0: the device node's logical block size, or 512 for a file.
    uint64_t blockSize = 0;
    // Empty: the file's name.
    std::string bsdName;
    bool claim = false;
  };

  static foundation::Result<std::shared_ptr<FileBlockDevice>> open(const std::filesystem::path& path,
                                                                   Options options);
  ~FileBlockDevice() override;

  const std::string& bsdName() const override { return bsdName_; }
  uint64_t blockSize() const override { return blockSize_; }
  uint64_t blockCount() const override { return size_ / blockSize_; }
  bool isWritable() const override { return writable_; }
  uint64_t byteSize() const { return size_; }

  foundation::Result<size_t> read(void* into, uint64_t startingAt, size_t length) override;
  foundation::Result<size_t> write(const void* from, uint64_t startingAt, size_t length) override;
  foundation::Status flush() override;

  FileBlockDevice(int fd, uint64_t size, uint64_t blockSize, bool writable, std::string bsdName)
      : fd_(fd), size_(size), blockSize_(blockSize), writable_(writable), bsdName_(std::move(bsdName)) {}

 private:
  int fd_;
  uint64_t size_;
  uint64_t blockSize_;
  bool writable_;
  std::string bsdName_;
};

}  // namespace fskit
