// A block device over bytes in memory, for tests: it records every transfer
// and flush and can be told to fail or to move fewer bytes than asked.
#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "fskit/resource.h"

namespace fskit {

class MemoryBlockDevice final : public BlockDeviceResource {
 public:
  struct Transfer {
    bool write;
    uint64_t offset;
    size_t length;
    friend bool operator==(const Transfer&, const Transfer&) = default;
  };

  explicit MemoryBlockDevice(std::vector<uint8_t> bytes, uint64_t blockSize = 512,
                             bool writable = true, std::string bsdName = "memory");

  const std::string& bsdName() const override { return bsdName_; }
  uint64_t blockSize() const override { return blockSize_; }
  uint64_t blockCount() const override;
  bool isWritable() const override { return writable_; }

  foundation::Result<size_t> read(void* into, uint64_t startingAt, size_t length) override;
  foundation::Result<size_t> write(const void* from, uint64_t startingAt, size_t length) override;
  foundation::Status flush() override;

  // Every later read or write fails with the error (none: they work again).
  void failReads(std::optional<foundation::Error> error);
  void failWrites(std::optional<foundation::Error> error);
  void failFlushes(std::optional<foundation::Error> error);
  // Each later transfer moves at most this many bytes (none: no limit).
  void limitTransfers(std::optional<size_t> bytes);

  std::vector<uint8_t> bytes() const;
  std::vector<Transfer> transfers() const;
  void clearTransfers();
  // Flushes asked for, failed ones included.
  size_t flushes() const;

 private:
  mutable std::mutex mutex_;
  std::vector<uint8_t> bytes_;
  const uint64_t blockSize_;
  const bool writable_;
  const std::string bsdName_;
  std::optional<foundation::Error> readError_;
  std::optional<foundation::Error> writeError_;
  std::optional<foundation::Error> flushError_;
  std::optional<size_t> limit_;
  std::vector<Transfer> transfers_;
  size_t flushes_ = 0;
};

}  // namespace fskit
