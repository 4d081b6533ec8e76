// The NTFS boot sector: the validated geometry of a volume.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include <tl/expected.hpp>

namespace ntfs_core::boot {

inline constexpr size_t kBootSectorSize = 512;
inline constexpr uint64_t kOemIdOffset = 3;
inline constexpr char kOemId[8] = {'N', 'T', 'F', 'S', ' ', ' ', ' ', ' '};

inline constexpr const char* kBytesPerSector = "bytes per sector";
inline constexpr const char* kSectorsPerCluster = "sectors per cluster";
inline constexpr const char* kClusterSize = "cluster size";
inline constexpr const char* kTotalSectors = "total sectors";
inline constexpr const char* kMftLocation = "MFT location";
inline constexpr const char* kMftRecordSize = "MFT record size";
inline constexpr const char* kIndexRecordSize = "index record size";

struct BootError {
  enum class Kind { TooShort, NotNtfs, Invalid };
  Kind kind;
  const char* message = nullptr;  // one of the texts above, for Invalid
};

struct BootSector {
  uint64_t total_sectors = 0;
  uint64_t mft_lcn = 0;
  uint64_t mftmirr_lcn = 0;
  uint64_t serial = 0;
  uint32_t bytes_per_sector = 0;
  uint32_t sectors_per_cluster = 0;
  uint32_t cluster_size = 0;
  uint32_t record_size = 0;
  uint32_t index_block_size = 0;

  friend bool operator==(const BootSector&, const BootSector&) = default;

  // Validates the first 512 bytes of a device; the first failing rule decides.
  static tl::expected<BootSector, BootError> parse(std::span<const uint8_t> bytes);
};

// Decodes a clusters-per-record byte (0x40, 0x44): positive v is v clusters,
// non-positive v is 2^-v bytes. Valid sizes are powers of two in 256..1 MiB.
std::optional<uint32_t> record_size(uint8_t code, uint32_t cluster_size);

}  // namespace ntfs_core::boot
