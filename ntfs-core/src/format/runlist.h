// Runlists: the NTFS mapping pairs that say which clusters hold which part of a
// non-resident attribute.
//
// Each run starts with a header byte: low nibble L = bytes of the run length,
// high nibble O = bytes of the LCN delta (0 for a sparse run). The delta is
// signed and relative to the previous mapped run's LCN. A 0 byte ends the list.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"

namespace ntfs_core::runlist {

inline constexpr const char* kRunlist = "runlist";

// Upper bound of every LCN and of the VCN after the last run; decode and
// encode both hold to it, so every list written can be read back.
inline constexpr uint64_t kClusterLimit = uint64_t(1) << 40;

struct Run {
  std::optional<int64_t> lcn;  // none for a sparse run
  uint64_t vcn = 0;
  uint64_t length = 0;

  friend bool operator==(const Run&, const Run&) = default;
};

// Decodes mapping pairs, the first run starting at `start_vcn`. Every rule
// that fails is Corrupt "runlist".
Result<std::vector<Run>> decode(std::span<const uint8_t> bytes, uint64_t start_vcn);

// Encodes runs (contiguous in VCN) in the fewest bytes per field, ending with
// the 0 byte. Refuses what decode would refuse.
Result<std::vector<uint8_t>> encode(std::span<const Run> runs);
// The size encode's result would have, and the same refusals; nothing built.
Result<size_t> encoded_size(std::span<const Run> runs);
// Encodes into `out`, which must be encoded_size(runs) bytes long.
Status encode_into(std::span<const Run> runs, std::span<uint8_t> out);

// Sum of all run lengths, sparse runs included.
uint64_t total_clusters(std::span<const Run> runs);
// Sum of the lengths of mapped (non-sparse) runs.
uint64_t allocated_clusters(std::span<const Run> runs);

}  // namespace ntfs_core::runlist
