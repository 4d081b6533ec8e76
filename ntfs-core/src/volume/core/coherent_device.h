// The device as the volume uses it: reads pass through; every write that
// reaches the device also reaches the volume's caches, so a cached block
// never differs from the device. The journal's commits, checkpoints and
// erasures write through it too.
#pragma once

#include "base/block_device.h"
#include "volume/core/volume_cache.h"

namespace ntfs_core::volume {

class CoherentDevice final : public BlockDevice {
 public:
  CoherentDevice(BlockDevice& device, VolumeCache& cache) : device_(device), cache_(cache) {}

  int32_t read(uint64_t offset, uint8_t* buffer, size_t length) override {
    return device_.read(offset, buffer, length);
  }
  int32_t write(uint64_t offset, const uint8_t* bytes, size_t length) override {
    const int32_t rc = device_.write(offset, bytes, length);
    // A failed write may have reached the device in part.
    if (rc == 0)
      cache_.wrote(offset, std::span(bytes, length));
    else
      cache_.forget(offset, length);
    return rc;
  }
  int32_t flush() override { return device_.flush(); }
  bool can_write() const override { return device_.can_write(); }

 private:
  BlockDevice& device_;
  VolumeCache& cache_;
};

}  // namespace ntfs_core::volume
