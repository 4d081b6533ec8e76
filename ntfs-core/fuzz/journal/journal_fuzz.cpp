// Journal record headers and replay over arbitrary journal file contents.
//
// The input is decoded as a record header, then laid into a journal file of
// two extents on a small in-memory device and replayed. Replay must never
// fail on a working device; when it replays, block 0 ends zero and a second
// replay finds nothing; when it does not, nothing changes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "journal/journal.h"

namespace {

using namespace ntfs_core::journal;

constexpr uint64_t kSerial = 0x0123456789abcdefull;
constexpr uint64_t kDeviceSize = 96 * 1024;
const Extent kExtents[] = {{64 * 1024, 32 * 1024}, {16 * 1024, 32 * 1024}};
constexpr uint64_t kJournalSize = 64 * 1024;

class Device : public ntfs_core::BlockDevice {
 public:
  std::vector<uint8_t> image = std::vector<uint8_t>(kDeviceSize, 0);

  int32_t read(uint64_t offset, uint8_t* buffer, size_t length) override {
    if (offset > image.size() || length > image.size() - offset) __builtin_trap();
    std::memcpy(buffer, image.data() + offset, length);
    return 0;
  }
  int32_t write(uint64_t offset, const uint8_t* bytes, size_t length) override {
    if (offset > image.size() || length > image.size() - offset) __builtin_trap();
    std::memcpy(image.data() + offset, bytes, length);
    return 0;
  }
  bool can_write() const override { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);

  if (const auto header = decode_header(input, kSerial)) {
    uint8_t again[kHeaderSize];
    encode_header(kSerial, header->generation, header->sequence, header->count,
                  header->payload_length, header->payload_hash, again);
    if (std::memcmp(again, data, kHeaderSize) != 0) __builtin_trap();
  }

  Device device;
  if (!write_at(device, kExtents, 0, input.first(std::min<size_t>(size, kJournalSize)))) {
    __builtin_trap();
  }
  const std::vector<uint8_t> before = device.image;
  const auto replayed = replay(device, kExtents, kSerial, kDeviceSize);
  if (!replayed) __builtin_trap();
  if (!*replayed) {
    if (device.image != before) __builtin_trap();
    return 0;
  }
  std::vector<uint8_t> block(kBlockSize);
  if (!read_at(device, kExtents, 0, block)) __builtin_trap();
  for (uint8_t b : block) {
    if (b != 0) __builtin_trap();
  }
  const std::vector<uint8_t> after = device.image;
  const auto second = replay(device, kExtents, kSerial, kDeviceSize);
  if (!second || *second || device.image != after) __builtin_trap();
  return 0;
}
