// A volume's statistics as statfs reports them.
#pragma once

#include <cstdint>
#include <string>

namespace fskit {

// Only the type name is required; every figure starts at zero. Nothing derives the byte figures
// from the block figures, so whoever fills this in must set both and keep them in agreement.
struct StatFSResult {
  explicit StatFSResult(std::string typeName) : fileSystemTypeName(std::move(typeName)) {}

  std::string fileSystemTypeName;
  uint64_t blockSize = 0;
  uint64_t ioSize = 0;
  uint64_t totalBlocks = 0;
  uint64_t availableBlocks = 0;
  uint64_t freeBlocks = 0;
  uint64_t usedBlocks = 0;
  uint64_t totalBytes = 0;
  uint64_t availableBytes = 0;
  uint64_t freeBytes = 0;
  uint64_t usedBytes = 0;
  uint64_t totalFiles = 0;
  uint64_t freeFiles = 0;

  friend bool operator==(const StatFSResult&, const StatFSResult&) = default;
};

}  // namespace fskit
