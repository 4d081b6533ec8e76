// Serves the engine's device callbacks from FSKit's block device: transfers
// whose ends lie on block boundaries go straight through; others read (and
// for a write, patch and write back) the whole blocks they touch through an
// aligned temporary buffer. A flush is the block device's: it returns once
// every earlier write is on the medium. Results are 0 or an errno value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "fskit/resource.h"
#include "tally.h"

namespace fsmodule {

class DeviceReader {
 public:
  static constexpr uint64_t kMinimumBlockSize = 512;
  static constexpr size_t kBufferAlignment = 4096;

  explicit DeviceReader(std::shared_ptr<fskit::BlockDeviceResource> device);

  int32_t read(uint64_t offset, void* into, size_t length);
  int32_t write(uint64_t offset, const void* from, size_t length);
  int32_t flush();

  fskit::BlockDeviceResource& device() const { return *device_; }
  uint64_t blockSize() const { return blockSize_; }
  Tally& tally() const { return *tally_; }
  const std::shared_ptr<Tally>& sharedTally() const { return tally_; }

 private:
  std::shared_ptr<fskit::BlockDeviceResource> device_;
  uint64_t blockSize_;
  std::shared_ptr<Tally> tally_;
};

// The engine's device callbacks; the context is the DeviceReader. A null
// context or buffer gives EINVAL.
int32_t deviceReadCallback(void* context, uint64_t offset, void* buffer, size_t length);
int32_t deviceWriteCallback(void* context, uint64_t offset, const void* buffer, size_t length);
int32_t deviceFlushCallback(void* context);

}  // namespace fsmodule
