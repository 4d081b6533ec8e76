/*
 * Transfers copy between the caller's memory and one byte vector whose length stays as
 * constructed. A single mutex guards the contents, the injected errors, the limit, the log and the
 * flush count, so a transfer sees one consistent set of settings. Each transfer is logged first,
 * then checked for errors, then clipped to the device's end and last to the limit. A setter
 * therefore affects the calls that take the lock after it.
 */
#include "fskit/memory_block_device.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fskit/errors.h"

namespace fskit {

// A block size of zero becomes 512, which keeps the division in blockCount() defined.
MemoryBlockDevice::MemoryBlockDevice(std::vector<uint8_t> bytes, uint64_t blockSize, bool writable,
                                     std::string bsdName)
    : bytes_(std::move(bytes)), blockSize_(blockSize == 0 ? 512 : blockSize), writable_(writable),
      bsdName_(std::move(bsdName)) {}

uint64_t MemoryBlockDevice::blockCount() const {
  std::lock_guard lock(mutex_);
  // A partial last block is not counted: 1000 bytes in blocks of 512 give 1, though read() still
  // reaches all 1000.
  return bytes_.size() / blockSize_;
}

foundation::Result<size_t> MemoryBlockDevice::read(void* into, uint64_t startingAt, size_t length) {
  std::lock_guard lock(mutex_);
  // Logged before any check and with the length asked for, so failed and shortened transfers
  // appear too.
  transfers_.push_back({false, startingAt, length});
  if (readError_) return foundation::failure(*readError_);
  if (startingAt >= bytes_.size()) return 0;
  // The check above keeps this subtraction from wrapping. With 4096 bytes, 1024 asked for at 3996
  // become 100.
  size_t n = size_t(std::min<uint64_t>(length, bytes_.size() - startingAt));
  if (limit_) n = std::min(n, *limit_);
  std::memcpy(into, bytes_.data() + startingAt, n);
  return n;
}

foundation::Result<size_t> MemoryBlockDevice::write(const void* from, uint64_t startingAt, size_t length) {
  std::lock_guard lock(mutex_);
  transfers_.push_back({true, startingAt, length});
  // Being read-only wins over an error set by failWrites().
  if (!writable_) return foundation::failure(errorForPOSIXError(EROFS));
  if (writeError_) return foundation::failure(*writeError_);
  if (startingAt >= bytes_.size()) return 0;
  size_t n = size_t(std::min<uint64_t>(length, bytes_.size() - startingAt));
  if (limit_) n = std::min(n, *limit_);
  std::memcpy(bytes_.data() + startingAt, from, n);
  return n;
}

foundation::Status MemoryBlockDevice::flush() {
  std::lock_guard lock(mutex_);
  ++flushes_;
  if (flushError_) return foundation::failure(*flushError_);
  return {};
}

void MemoryBlockDevice::failReads(std::optional<foundation::Error> error) {
  std::lock_guard lock(mutex_);
  readError_ = std::move(error);
}

void MemoryBlockDevice::failWrites(std::optional<foundation::Error> error) {
  std::lock_guard lock(mutex_);
  writeError_ = std::move(error);
}

void MemoryBlockDevice::failFlushes(std::optional<foundation::Error> error) {
  std::lock_guard lock(mutex_);
  flushError_ = std::move(error);
}

void MemoryBlockDevice::limitTransfers(std::optional<size_t> bytes) {
  std::lock_guard lock(mutex_);
  limit_ = bytes;
}

std::vector<uint8_t> MemoryBlockDevice::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::vector<MemoryBlockDevice::Transfer> MemoryBlockDevice::transfers() const {
  std::lock_guard lock(mutex_);
  return transfers_;
}

void MemoryBlockDevice::clearTransfers() {
  std::lock_guard lock(mutex_);
  transfers_.clear();
}

size_t MemoryBlockDevice::flushes() const {
  std::lock_guard lock(mutex_);
  return flushes_;
}

}  // namespace fskit
