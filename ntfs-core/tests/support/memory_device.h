// An in-memory BlockDevice for tests: a byte vector with optional write and
// flush support and a counter of device reads and writes.
#pragma once

#include <cstring>
#include <vector>

#include "base/block_device.h"

namespace ntfs_test {

class MemoryDevice : public ntfs_core::BlockDevice {
 public:
  explicit MemoryDevice(std::vector<uint8_t> image, bool writable = true)
      : image_(std::move(image)), writable_(writable) {}

  int32_t read(uint64_t offset, uint8_t* buffer, size_t length) override {
    ++reads;
    bytes_read += length;
    if (offset > image_.size() || length > image_.size() - offset) return 5;
    std::memcpy(buffer, image_.data() + offset, length);
    return 0;
  }
  int32_t write(uint64_t offset, const uint8_t* bytes, size_t length) override {
    if (!writable_) return kReadOnlyErrno;
    ++writes;
    if (offset > image_.size() || length > image_.size() - offset) return 5;
    std::memcpy(image_.data() + offset, bytes, length);
    return 0;
  }
  int32_t flush() override {
    ++flushes;
    return 0;
  }
  bool can_write() const override { return writable_; }

  std::vector<uint8_t>& image() { return image_; }

  uint64_t reads = 0, writes = 0, flushes = 0, bytes_read = 0;

 private:
  std::vector<uint8_t> image_;
  bool writable_;
};

// A MemoryDevice whose reads that touch [from, to) fail with 5.
class UnreadableRange : public MemoryDevice {
 public:
  using MemoryDevice::MemoryDevice;
  uint64_t from = 0, to = 0;
  int32_t read(uint64_t offset, uint8_t* buffer, size_t length) override {
    if (offset < to && offset + length > from) return 5;
    return MemoryDevice::read(offset, buffer, length);
  }
};

}  // namespace ntfs_test
