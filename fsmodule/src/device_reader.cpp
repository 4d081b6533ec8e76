/*
 * Turns byte-addressed transfers into whole-block device transfers. The callbacks cast their
 * context back to a DeviceReader and call read, write or flush. Both transfers ask blockRange
 * which blocks are touched, then either pass the caller's buffer straight on or go through a
 * temporary one. readExactly and writeExactly fold device errors and short counts into a single
 * errno value. The tally is the state that changes here; no data is kept between calls.
 */
#include "device_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

namespace fsmodule {

namespace {

// The whole blocks a transfer touches, or nothing when its end (rounded up to
// a block) lies beyond the 64-bit byte range.
struct BlockRange {
  uint64_t start;
  uint64_t end;
  bool aligned(uint64_t offset, size_t length) const { return start == offset && end == offset + length; }
};

// With 512-byte blocks, offset 700 and length 100 give last = 800 and tail = 288, so the range is
// 512 to 1024. The block size must not be zero.
std::optional<BlockRange> blockRange(uint64_t offset, size_t length, uint64_t block) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Compared by subtraction, because offset + length could wrap around and look like a small,
  // valid end.
  if (length > kMax - offset) return std::nullopt;
  const uint64_t last = offset + length;
  const uint64_t start = offset - offset % block;
  const uint64_t tail = last % block;
  if (tail != 0 && block - tail > kMax - last) return std::nullopt;
  return BlockRange{start, tail == 0 ? last : last + (block - tail)};
}

// The errno of a failed device transfer: the POSIX code, else EIO. A POSIX
// error carrying 0 would read as success to the engine, so it is EIO too.
int32_t transferErrno(const foundation::Error& error) {
  if (error.domain == foundation::kPOSIXErrorDomain && error.code != 0) return error.code;
  return EIO;
}

// Memory from aligned_alloc must go back through free; the default deleter of the array pointer
// would use delete[].
struct FreeAligned {
  void operator()(uint8_t* p) const { std::free(p); }
};
using AlignedBuffer = std::unique_ptr<uint8_t[], FreeAligned>;

AlignedBuffer alignedBuffer(uint64_t size) {
  // aligned_alloc wants a size that is a multiple of the alignment, so 512 becomes 4096 and 4097
  // becomes 8192.
  const uint64_t rounded = (size + DeviceReader::kBufferAlignment - 1) /
                           DeviceReader::kBufferAlignment * DeviceReader::kBufferAlignment;
  return AlignedBuffer(
      static_cast<uint8_t*>(std::aligned_alloc(DeviceReader::kBufferAlignment, size_t(rounded))));
}

// Reads exactly `length` bytes: 0, EIO for a short read, or the error's number.
int32_t readExactly(fskit::BlockDeviceResource& device, void* into, uint64_t at, size_t length) {
  auto got = device.read(into, at, length);
  if (!got) return transferErrno(got.error());
  // A short count is an error even though the device reported none, since callers treat 0 as a
  // completely filled buffer.
  return *got == length ? 0 : EIO;
}

int32_t writeExactly(fskit::BlockDeviceResource& device, const void* from, uint64_t at,
                     size_t length) {
  auto put = device.write(from, at, length);
  if (!put) return transferErrno(put.error());
  return *put == length ? 0 : EIO;
}

}  // namespace

// The device must not be null, as its block size is read here. The lower limit also keeps
// blockSize_ from being zero, which blockRange divides by.
DeviceReader::DeviceReader(std::shared_ptr<fskit::BlockDeviceResource> device)
    : device_(std::move(device)),
      blockSize_(std::max(device_->blockSize(), kMinimumBlockSize)),
      tally_(std::make_shared<Tally>()) {}

int32_t DeviceReader::read(uint64_t offset, void* into, size_t length) {
  tally_->add(TallyKey::deviceRead);
  const auto range = blockRange(offset, length, blockSize_);
  if (!range) return EINVAL;
  if (range->aligned(offset, length)) return readExactly(*device_, into, offset, length);
  const uint64_t span = range->end - range->start;
  // Matters where size_t is narrower than 64 bits: the casts below would otherwise cut the span
  // short.
  if (span > std::numeric_limits<size_t>::max()) return EINVAL;
  AlignedBuffer buffer = alignedBuffer(span);
  if (!buffer) return ENOMEM;
  if (int32_t e = readExactly(*device_, buffer.get(), range->start, size_t(span)); e != 0) return e;
  // Skips the bytes before the requested offset: for offset 700 in a range starting at 512, the
  // copy begins at byte 188 of the buffer.
  std::memcpy(into, buffer.get() + (offset - range->start), length);
  return 0;
}

int32_t DeviceReader::write(uint64_t offset, const void* from, size_t length) {
  if (!device_->isWritable()) return EROFS;
  tally_->add(TallyKey::deviceWrite);
  // Rounds up to whole kilobytes, so 1 byte counts as 1 and 1025 bytes as 2. The tally counts
  // requests, including those that fail below.
  tally_->add(TallyKey::deviceWriteKB, int64_t((uint64_t(length) + 1023) / 1024));
  const auto range = blockRange(offset, length, blockSize_);
  if (!range) return EINVAL;
  if (range->aligned(offset, length)) return writeExactly(*device_, from, offset, length);
  tally_->add(TallyKey::deviceUnaligned);
  const uint64_t span = range->end - range->start;
  if (span > std::numeric_limits<size_t>::max()) return EINVAL;
  AlignedBuffer buffer = alignedBuffer(span);
  if (!buffer) return ENOMEM;
  // The old blocks must be read first, because the write below covers them whole and would
  // otherwise overwrite the neighbouring bytes with uninitialised memory.
  if (int32_t e = readExactly(*device_, buffer.get(), range->start, size_t(span)); e != 0) return e;
  std::memcpy(buffer.get() + (offset - range->start), from, length);
  return writeExactly(*device_, buffer.get(), range->start, size_t(span));
}

int32_t DeviceReader::flush() {
  // A device that cannot be written has nothing to flush, so this succeeds, whereas write gives
  // EROFS.
  if (!device_->isWritable()) return 0;
  auto flushed = device_->flush();
  return flushed ? 0 : transferErrno(flushed.error());
}

int32_t deviceReadCallback(void* context, uint64_t offset, void* buffer, size_t length) {
  if (context == nullptr || buffer == nullptr) return EINVAL;
  return static_cast<DeviceReader*>(context)->read(offset, buffer, length);
}

int32_t deviceWriteCallback(void* context, uint64_t offset, const void* buffer, size_t length) {
  if (context == nullptr || buffer == nullptr) return EINVAL;
  return static_cast<DeviceReader*>(context)->write(offset, buffer, length);
}

int32_t deviceFlushCallback(void* context) {
  if (context == nullptr) return EINVAL;
  return static_cast<DeviceReader*>(context)->flush();
}

}  // namespace fsmodule
