/*
 * Turns the first sector of a volume into checked geometry. The checks build on each other, so
 * their order matters: sector size, then cluster size, then volume size, and only then the table
 * locations and record sizes, which are judged against those results.
 */
#include "format/boot.h"

#include <bit>
#include <cstring>

#include "base/bytes.h"

namespace ntfs_core::boot {

namespace {

constexpr uint32_t kMaxClusterSize = 0x200000;    // 2 MiB
constexpr uint32_t kMaxRecordSize = 0x100000;     // 1 MiB
constexpr uint32_t kMinRecordSize = 256;
constexpr uint64_t kMaxVolumeBytes = uint64_t(1) << 62;

tl::unexpected<BootError> invalid(const char* message) {
  return tl::unexpected(BootError{BootError::Kind::Invalid, message});
}

}  // namespace

std::optional<uint32_t> record_size(uint8_t code, uint32_t cluster_size) {
  // The byte is read as signed: 0xF6 is -10, giving 1 << 10 = 1024 bytes.
  int v = int8_t(code);
  uint64_t size;
  if (v > 0) {
    size = uint64_t(cluster_size) * uint64_t(v);
  } else {
    // Keeps the shift below the width of the 64-bit value. A code of 0 passes here as 1 byte and
    // fails the minimum size below.
    if (-v > 31) return std::nullopt;
    size = uint64_t(1) << -v;
  }
  if (size < kMinRecordSize || size > kMaxRecordSize || !std::has_single_bit(size))
    return std::nullopt;
  return uint32_t(size);
}

tl::expected<BootSector, BootError> BootSector::parse(std::span<const uint8_t> b) {
  using bytes::load_u16;
  using bytes::load_u64;
  if (b.size() < kBootSectorSize) return tl::unexpected(BootError{BootError::Kind::TooShort});
  if (std::memcmp(b.data() + kOemIdOffset, kOemId, sizeof kOemId) != 0)
    return tl::unexpected(BootError{BootError::Kind::NotNtfs});

  BootSector s;
  uint32_t bps = load_u16(b.data() + 0x0B);
  // Byte 0x0C is the high half of this field, so requiring it to be non-zero means at least 256.
  // Together the three tests leave the powers of two from 256 to 4096.
  if (b[0x0C] == 0 || bps > 4096 || !std::has_single_bit(bps)) return invalid(kBytesPerSector);
  s.bytes_per_sector = bps;

  uint8_t spc = b[0x0D];
  if (spc >= 1 && spc <= 128) {
    if (!std::has_single_bit(unsigned(spc))) return invalid(kSectorsPerCluster);
    s.sectors_per_cluster = spc;
  } else if (spc >= 0xF4) {
    // Large counts are stored as a negative exponent: 0xF4 is 244, so 1 << 12 = 4096 sectors.
    s.sectors_per_cluster = uint32_t(1) << (256 - spc);
  } else {
    return invalid(kSectorsPerCluster);
  }

  // 512-byte sectors with 4096 per cluster give exactly the 2 MiB limit; 1024-byte sectors with
  // the same count exceed it.
  uint64_t cluster = uint64_t(bps) * s.sectors_per_cluster;
  if (cluster > kMaxClusterSize) return invalid(kClusterSize);
  s.cluster_size = uint32_t(cluster);

  s.total_sectors = load_u64(b.data() + 0x28);
  auto total_bytes = bytes::checked_mul(s.total_sectors, bps);
  if (s.total_sectors == 0 || !total_bytes || *total_bytes > kMaxVolumeBytes)
    return invalid(kTotalSectors);

  // The count is a power of two, so the shift divides, rounding down: 1007 sectors at 8 per
  // cluster make 125 clusters, and the last valid cluster number is 124.
  uint64_t clusters = s.total_sectors >> std::countr_zero(s.sectors_per_cluster);
  s.mft_lcn = load_u64(b.data() + 0x30);
  s.mftmirr_lcn = load_u64(b.data() + 0x38);
  if (s.mft_lcn >= clusters || s.mftmirr_lcn >= clusters) return invalid(kMftLocation);

  // The qualifier is needed: inside this class, plain record_size names the data member.
  auto rs = boot::record_size(b[0x40], s.cluster_size);
  if (!rs) return invalid(kMftRecordSize);
  s.record_size = *rs;
  auto is = boot::record_size(b[0x44], s.cluster_size);
  if (!is) return invalid(kIndexRecordSize);
  s.index_block_size = *is;

  s.serial = load_u64(b.data() + 0x48);
  return s;
}

}  // namespace ntfs_core::boot
