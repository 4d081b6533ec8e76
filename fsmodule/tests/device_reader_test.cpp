// The device callbacks over a memory block device: block rounding, direct
// and read-modify-write transfers, counters, and the errno of each failure.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "device_reader.h"
#include "foundation/error.h"
#include "fskit/memory_block_device.h"

namespace fsmodule {
namespace {

// Byte i holds i mod 256, so the contents show which offset they came from.
std::vector<uint8_t> pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  std::iota(bytes.begin(), bytes.end(), uint8_t(0));
  return bytes;
}

using Transfer = fskit::MemoryBlockDevice::Transfer;

// A device block of 256 is raised to 512, while 4096 is kept as it is.
TEST(DeviceReader, BlockSizeIsAtLeast512) {
  auto small = std::make_shared<fskit::MemoryBlockDevice>(pattern(4096), 256);
  EXPECT_EQ(DeviceReader(small).blockSize(), 512u);
  auto large = std::make_shared<fskit::MemoryBlockDevice>(pattern(8192), 4096);
  EXPECT_EQ(DeviceReader(large).blockSize(), 4096u);
}

TEST(DeviceReader, UnalignedReadGoesThroughTheBlocksItTouches) {
  auto device = std::make_shared<fskit::MemoryBlockDevice>(pattern(4096));
  DeviceReader reader(device);
  std::vector<uint8_t> into(100);
  // Bytes 10 to 109 all lie in block 0, so a single read of 512 bytes at offset 0 must serve them.
  ASSERT_EQ(reader.read(10, into.data(), into.size()), 0);
  const auto bytes = device->bytes();
  EXPECT_EQ(into, std::vector<uint8_t>(bytes.begin() + 10, bytes.begin() + 110));
  EXPECT_EQ(device->transfers(), (std::vector<Transfer>{{false, 0, 512}}));

  device->clearTransfers();
  std::vector<uint8_t> whole(1024);
  // Offset and length are both multiples of 512, so the request goes to the device as it stands,
  // in one transfer rather than one per block.
  ASSERT_EQ(reader.read(512, whole.data(), whole.size()), 0);
  EXPECT_EQ(device->transfers(), (std::vector<Transfer>{{false, 512, 1024}}));
  // One count per request; the unaligned read leaves no dev.unaligned entry.
  EXPECT_EQ(reader.tally().drain(), "dev.read=2");
}

TEST(DeviceReader, UnalignedWritePatchesTheBlock) {
  auto device = std::make_shared<fskit::MemoryBlockDevice>(pattern(2048));
  DeviceReader reader(device);
  const uint8_t byte = 0xEE;
  // Offset 513 is the second byte of the block at 512, so that block is read, patched and written
  // back whole; its other 511 bytes must survive.
  ASSERT_EQ(reader.write(513, &byte, 1), 0);
  auto expected = pattern(2048);
  expected[513] = 0xEE;
  EXPECT_EQ(device->bytes(), expected);
  EXPECT_EQ(device->transfers(), (std::vector<Transfer>{{false, 512, 512}, {true, 512, 512}}));
  // The single byte shows as 1 KB, so a part of a KB is not lost from the count.
  EXPECT_EQ(reader.tally().drain(), "dev.unaligned=1 dev.write=1 dev.writeKB=1");
  // An empty write succeeds and still counts as a write, with 0 KB and no unaligned entry. The
  // drain above emptied the tally, so these numbers belong to this call alone.
  ASSERT_EQ(reader.write(0, &byte, 0), 0);
  EXPECT_EQ(reader.tally().drain(), "dev.write=1 dev.writeKB=0");
}

TEST(DeviceReader, ReadOnlyDeviceRefusesWritesUncounted) {
  auto device = std::make_shared<fskit::MemoryBlockDevice>(pattern(1024), 512, false);
  DeviceReader reader(device);
  const uint8_t byte = 1;
  // The refusal must come before both the counting and the device, hence the empty tally and the
  // empty transfer list.
  EXPECT_EQ(reader.write(0, &byte, 1), EROFS);
  EXPECT_EQ(reader.tally().drain(), "");
  EXPECT_TRUE(device->transfers().empty());
}

TEST(DeviceReader, FailuresBecomeErrnoValues) {
  auto device = std::make_shared<fskit::MemoryBlockDevice>(pattern(4096));
  DeviceReader reader(device);
  std::vector<uint8_t> into(512);
  // With transfers limited to 100, a 512-byte block comes back short, and a short transfer must be
  // an error rather than a partial success.
  device->limitTransfers(100);
  EXPECT_EQ(reader.read(0, into.data(), 512), EIO);
  // Ten bytes would fit the limit, but the read goes through the whole block, which does not.
  EXPECT_EQ(reader.read(1, into.data(), 10), EIO);
  device->limitTransfers(std::nullopt);
  device->failReads(foundation::Error::posix(6));
  // The code of a POSIX error is passed on unchanged.
  EXPECT_EQ(reader.read(0, into.data(), 512), 6);
  // A POSIX error that carries 0 must not read as success.
  device->failReads(foundation::Error{std::string(foundation::kPOSIXErrorDomain), 0, "none"});
  EXPECT_EQ(reader.read(0, into.data(), 512), EIO);
  // 77 means nothing as an errno when it comes from another domain, so it must not leak out; EIO
  // stands in for it.
  device->failReads(foundation::Error{"OtherDomain", 77, "other"});
  EXPECT_EQ(reader.read(0, into.data(), 512), EIO);
  device->failReads(std::nullopt);
  device->failWrites(foundation::Error::posix(28));
  // Reads work again by now, and the write covers block 0 exactly, so the 28 can only come from
  // the write itself.
  EXPECT_EQ(reader.write(0, into.data(), 512), 28);
  device->failFlushes(foundation::Error::posix(EIO));
  EXPECT_EQ(reader.flush(), EIO);
  // Flush errors follow the same rule as reads: a foreign domain becomes EIO.
  device->failFlushes(foundation::Error{"OtherDomain", 77, "other"});
  EXPECT_EQ(reader.flush(), EIO);
}

TEST(DeviceReader, FlushReachesTheDevice) {
  auto device = std::make_shared<fskit::MemoryBlockDevice>(pattern(1024));
  DeviceReader reader(device);
  // Goes through the callback, with the reader as its context, to show that the call ends in
  // exactly one device flush.
  EXPECT_EQ(deviceFlushCallback(&reader), 0);
  EXPECT_EQ(device->flushes(), 1u);
  EXPECT_EQ(deviceFlushCallback(nullptr), EINVAL);
  // A device that takes no writes has nothing to flush.
  auto readOnly = std::make_shared<fskit::MemoryBlockDevice>(pattern(1024), 512, false);
  DeviceReader reading(readOnly);
  EXPECT_EQ(reading.flush(), 0);
  EXPECT_EQ(readOnly->flushes(), 0u);
}

TEST(DeviceReader, RangesThatWouldWrapAreRefused) {
  auto device = std::make_shared<fskit::MemoryBlockDevice>(pattern(1024));
  DeviceReader reader(device);
  std::vector<uint8_t> into(16);
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // The start is 2^64 - 5, so adding 16 wraps the end round to 11, which a plain comparison with
  // the device size would accept.
  EXPECT_EQ(reader.read(kMax - 4, into.data(), 16), EINVAL);
  // The end fits but rounding it up to a block would not.
  EXPECT_EQ(reader.read(kMax - 20, into.data(), 16), EINVAL);
  EXPECT_EQ(reader.write(kMax - 4, into.data(), 16), EINVAL);
  // The ranges are refused before any transfer is tried.
  EXPECT_TRUE(device->transfers().empty());
}

TEST(DeviceReader, CallbacksRefuseNullContextOrBuffer) {
  auto device = std::make_shared<fskit::MemoryBlockDevice>(pattern(1024));
  DeviceReader reader(device);
  uint8_t byte = 0;
  // Each refused call has just one null argument and is otherwise valid, so the EINVAL can only be
  // due to that pointer.
  EXPECT_EQ(deviceReadCallback(nullptr, 0, &byte, 1), EINVAL);
  EXPECT_EQ(deviceReadCallback(&reader, 0, nullptr, 1), EINVAL);
  EXPECT_EQ(deviceWriteCallback(nullptr, 0, &byte, 1), EINVAL);
  EXPECT_EQ(deviceWriteCallback(&reader, 0, nullptr, 1), EINVAL);
  // The same reader with a real buffer succeeds, and the pattern puts the value 3 at offset 3.
  EXPECT_EQ(deviceReadCallback(&reader, 3, &byte, 1), 0);
  EXPECT_EQ(byte, 3);
}

}  // namespace
}  // namespace fsmodule
