// An opened attribute value: resident bytes, a non-resident run list, or a
// system-compressed (WOF) stream wrapping the "WofCompressedData" stream.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "format/runlist.h"

namespace ntfs_core::volume {

using RunList = std::vector<runlist::Run>;

inline constexpr const char* kAttributeHasNoFirstExtent = "attribute has no first extent";
inline constexpr const char* kExtentsNotContiguous = "attribute extents not contiguous";
inline constexpr const char* kAttributeListTooLarge = "attribute list too large";
inline constexpr const char* kAttributeListTruncated = "attribute list truncated";
inline constexpr const char* kAttributeSplitAcrossRecords = "attribute split across records";
inline constexpr const char* kEncryptedAttribute = "encrypted attribute";
inline constexpr const char* kCompressionUnitSize = "compression unit size";
inline constexpr const char* kCompressionUnitLayout = "compression unit layout";
inline constexpr const char* kChunkTable = "system compression chunk table";
inline constexpr const char* kChunkOffset = "system compression chunk offset";
inline constexpr const char* kChunkSize = "system compression chunk size";
inline constexpr const char* kChunkData = "system compression data";
inline constexpr const char* kReparsePointSize = "reparse point size";
inline constexpr const char* kFileWithReparsePoint = "file with reparse point";
inline constexpr const char* kWofWithoutDataStream = "system-compressed file without its data stream";
inline constexpr const char* kWofOverCompressed =
    "system compression over a compressed or encrypted stream";

inline constexpr const char* kWofStreamName = "WofCompressedData";
inline constexpr uint64_t kAttributeListLimit = 262144;
inline constexpr uint64_t kReparsePointCap = 16384;
// Compressed (LZNT1) streams use units of 2^4 clusters.
inline constexpr uint8_t kCompressionUnitLog2 = 4;

struct Stream {
  struct Resident {
    std::vector<uint8_t> value;
  };
  struct NonResident {
    RunList runs;  // VCN 0 onward, all extents joined
    uint64_t lowest_vcn = 0;
    uint64_t highest_vcn = 0;
    uint64_t allocated_size = 0;
    uint64_t data_size = 0;
    uint64_t initialized_size = 0;
    uint8_t compression_unit = 0;  // log2 of clusters per unit; 0 = not compressed
    // Bytes of the clusters actually allocated, from the header of a
    // compressed or sparse attribute.
    std::optional<uint64_t> compressed_size;
  };
  struct SystemCompressed {
    std::shared_ptr<const Stream> inner;  // chunk table and compressed chunks
    uint64_t logical_size = 0;
    uint8_t algorithm = 0;  // 0 XPRESS 4K, 1 LZX 32K, 2 XPRESS 8K, 3 XPRESS 16K
  };

  std::variant<Resident, NonResident, SystemCompressed> form;
  uint16_t flags = 0;  // attribute flags (attribute::kFlag...); 0 for a system-compressed stream

  const Resident* resident() const { return std::get_if<Resident>(&form); }
  const NonResident* non_resident() const { return std::get_if<NonResident>(&form); }
  const SystemCompressed* system_compressed() const { return std::get_if<SystemCompressed>(&form); }

  // Value length, data size or logical size.
  uint64_t size() const;
  // The bytes the stream occupies on disk: 0 when resident; the compressed
  // size of a compressed or sparse stream, else its allocated size; the inner
  // stream's (at any depth) when system-compressed.
  uint64_t allocated_size() const;
};

}  // namespace ntfs_core::volume
