/*
 * Puts the in-memory and the file-backed device through the same transfer checks, then tests what
 * each adds: injected failures and limits for the one, opening, flushing and claiming an image for
 * the other. The shared checks write to the device, so each caller passes one freshly filled with
 * the pattern. File tests build their image in a temporary directory of their own.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <numeric>

#include "foundation/temporary_directory.h"
#include "fskit/errors.h"
#include "fskit/file_block_device.h"
#include "fskit/memory_block_device.h"

using namespace fskit;

namespace {

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> bytes(n);
  // The cast keeps the low eight bits: index 36 gives 255 and index 37 gives 262, stored as 6.
  // Neighbouring bytes always differ, so a read shifted by one shows up.
  for (size_t i = 0; i < n; ++i) bytes[i] = uint8_t(i * 7 + 3);
  return bytes;
}

// What both devices must do the same way, over a 4 KiB device holding
// pattern(4096).
void checkDevice(BlockDeviceResource& device) {
  std::vector<uint8_t> buffer(1024, 0);
  auto got = device.read(buffer.data(), 512, 1024);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 1024u);
  auto expected = pattern(4096);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), expected.begin() + 512));

  got = device.read(buffer.data(), 4096 - 100, 1024);  // runs past the end
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 100u);
  // A start beyond the end is a success that moves nothing, not an error.
  got = device.read(buffer.data(), 1 << 20, 16);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 0u);

  std::vector<uint8_t> patch(10, 0xAB);
  auto wrote = device.write(patch.data(), 1000, patch.size());
  ASSERT_TRUE(wrote);
  EXPECT_EQ(*wrote, 10u);
  // Only 4096 - 4090 = 6 of the ten bytes fit.
  wrote = device.write(patch.data(), 4090, patch.size());
  ASSERT_TRUE(wrote);
  EXPECT_EQ(*wrote, 6u);  // the device does not grow

  // The read starts five bytes before the patch at 1000 and ends five after it. Indexes 5 to 14
  // hold the patch, while 4 and 15 are the untouched neighbours at 999 and 1010.
  got = device.read(buffer.data(), 995, 20);
  ASSERT_TRUE(got);
  EXPECT_EQ(buffer[4], expected[999]);
  EXPECT_EQ(buffer[5], 0xAB);
  EXPECT_EQ(buffer[14], 0xAB);
  EXPECT_EQ(buffer[15], expected[1010]);
  // This comes to 4 blocks for the memory device's 1024-byte blocks and 8 for the image's 512-byte
  // ones.
  EXPECT_EQ(device.blockCount(), 4096 / device.blockSize());
}

TEST(MemoryBlockDevice, ReadsWritesAndRecords) {
  MemoryBlockDevice device(pattern(4096), 1024, true, "disk9s1");
  EXPECT_EQ(device.bsdName(), "disk9s1");
  EXPECT_EQ(device.blockSize(), 1024u);
  checkDevice(device);
  auto transfers = device.transfers();
  ASSERT_FALSE(transfers.empty());
  // The oldest entry is the first read in checkDevice().
  EXPECT_EQ(transfers[0], (MemoryBlockDevice::Transfer{false, 512, 1024}));
}

TEST(MemoryBlockDevice, FailsAndShortensOnRequest) {
  MemoryBlockDevice device(pattern(4096));
  uint8_t buffer[512];
  device.failReads(errorForPOSIXError(ENXIO));
  auto failed = device.read(buffer, 0, 512);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, ENXIO);
  device.failReads(std::nullopt);
  device.limitTransfers(100);
  // A limited transfer still succeeds; it only reports fewer bytes, in both directions.
  EXPECT_EQ(device.read(buffer, 0, 512).value(), 100u);
  EXPECT_EQ(device.write(buffer, 0, 512).value(), 100u);
  device.failWrites(fskitError(1));
  EXPECT_FALSE(device.write(buffer, 0, 512));

  device.failFlushes(errorForPOSIXError(EIO));
  EXPECT_FALSE(device.flush());
  device.failFlushes(std::nullopt);
  EXPECT_TRUE(device.flush());
  // The failed flush counts as well as the one that worked.
  EXPECT_EQ(device.flushes(), 2u);

  MemoryBlockDevice readOnly(pattern(4096), 512, false);
  auto refused = readOnly.write(buffer, 0, 512);
  ASSERT_FALSE(refused);
  EXPECT_EQ(posixErrorCode(refused.error()), EROFS);
  // The refused write must leave the contents as they were.
  EXPECT_EQ(readOnly.bytes(), pattern(4096));
}

TEST(FileBlockDevice, ServesAnImageFile) {
  foundation::TemporaryDirectory dir;
  auto image = dir.path() / "volume.img";
  {
    auto bytes = pattern(4096);
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the device opens it.
    std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), 4096);
  }
  FileBlockDevice::Options writable;
  writable.writable = true;
  auto device = FileBlockDevice::open(image, writable);
  ASSERT_TRUE(device) << device.error().description;
  // No name or block size was set in the options, so the file's own name and 512 are expected.
  EXPECT_EQ((*device)->bsdName(), "volume.img");
  EXPECT_EQ((*device)->blockSize(), 512u);
  EXPECT_TRUE((*device)->isWritable());
  checkDevice(**device);
  // The write that ran past the end must not have lengthened the file.
  EXPECT_EQ(std::filesystem::file_size(image), 4096u);

  auto readOnly = FileBlockDevice::open(image, {.writable = false, .blockSize = 4096, .bsdName = "disk4"});
  ASSERT_TRUE(readOnly);
  EXPECT_EQ((*readOnly)->bsdName(), "disk4");
  // One 4096-byte block covers the whole image.
  EXPECT_EQ((*readOnly)->blockCount(), 1u);
  EXPECT_FALSE((*readOnly)->isWritable());
  uint8_t byte = 0;
  auto refused = (*readOnly)->write(&byte, 0, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(posixErrorCode(refused.error()), EROFS);

  auto missing = FileBlockDevice::open(dir.path() / "absent.img", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(posixErrorCode(missing.error()), ENOENT);
  // The path exists but is a directory, which has its own error, distinct from that of a missing
  // file.
  auto directory = FileBlockDevice::open(dir.path(), {});
  ASSERT_FALSE(directory);
  EXPECT_EQ(posixErrorCode(directory.error()), ENODEV);
}

TEST(FileBlockDevice, Flushes) {
  foundation::TemporaryDirectory dir;
  auto image = dir.path() / "volume.img";
  std::ofstream(image, std::ios::binary).write("0123", 4);
  auto device = FileBlockDevice::open(image, {.writable = true, .blockSize = 0, .bsdName = ""});
  ASSERT_TRUE(device);
  uint8_t byte = 'x';
  ASSERT_TRUE((*device)->write(&byte, 0, 1));
  EXPECT_TRUE((*device)->flush());
  auto readOnly = FileBlockDevice::open(image, {});
  ASSERT_TRUE(readOnly);
  // Flushing a device opened without write access succeeds too.
  EXPECT_TRUE((*readOnly)->flush());
}

// A claimed image is held by one writer alone, or by readers together; an
// unclaimed open is never refused.
TEST(FileBlockDevice, ClaimKeepsOneWriter) {
  foundation::TemporaryDirectory dir;
  auto image = dir.path() / "volume.img";
  std::ofstream(image, std::ios::binary).write("0123", 4);
  auto open = [&](bool writable, bool claim) {
    return FileBlockDevice::open(image, {.writable = writable, .blockSize = 0, .bsdName = "", .claim = claim});
  };
  // Requires EBUSY itself, so an open that fails for another reason does not pass as a refused
  // claim.
  auto busy = [](const auto& opened) { return !opened && posixErrorCode(opened.error()) == EBUSY; };
  {
    auto writer = open(true, true);
    ASSERT_TRUE(writer);
    EXPECT_TRUE(busy(open(true, true)));
    EXPECT_TRUE(busy(open(false, true)));
    EXPECT_TRUE(open(false, false));
    EXPECT_TRUE(open(true, false));
  }
  {
    // The writer went out of scope with the block above and its claim went with it, so a claiming
    // reader is let in.
    auto reader = open(false, true);
    ASSERT_TRUE(reader);
    EXPECT_TRUE(open(false, true));
    // The second reader was a temporary and is already gone; the claim held by the first is enough
    // to refuse a writer.
    EXPECT_TRUE(busy(open(true, true)));
  }
  EXPECT_TRUE(open(true, true));
}

}  // namespace
