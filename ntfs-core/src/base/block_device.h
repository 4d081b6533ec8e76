// The engine's device: byte-addressed read, write and flush.
//
// Each operation returns 0 or an errno-style error number. Write and flush are
// optional: a device without write support fails every write with 30 (EROFS),
// one without flush support succeeds at once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ntfs_core {

class BlockDevice {
 public:
  virtual ~BlockDevice() = default;

  // Fills `buffer` completely or returns an error number.
  virtual int32_t read(uint64_t offset, uint8_t* buffer, size_t length) = 0;
  // Writes all bytes or returns an error number.
  virtual int32_t write(uint64_t offset, const uint8_t* bytes, size_t length) {
    (void)offset, (void)bytes, (void)length;
    return kReadOnlyErrno;
  }
  virtual int32_t flush() { return 0; }
  // False for a device that fails every write with 30.
  virtual bool can_write() const { return false; }

  static constexpr int32_t kReadOnlyErrno = 30;
};

}  // namespace ntfs_core
