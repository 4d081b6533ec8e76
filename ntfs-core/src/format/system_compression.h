// The Windows system-compression descriptor: the reparse data (tag
// 0x80000017) of the overlay filter's file provider, naming the algorithm
// that compressed a file's "WofCompressedData" stream.
//
// Layout (little-endian u32s): 0 tag; 4 data length and reserved; 8 overlay
// version (1); 12 provider (2, file provider); 16 file-provider version (1);
// 20 algorithm.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/error.h"

namespace ntfs_core::reparse {

inline constexpr const char* kSystemCompressionProvider = "system compression provider";
inline constexpr const char* kSystemCompressionAlgorithm = "system compression algorithm";

inline constexpr uint32_t kTagWof = 0x80000017;

// Algorithms: 0 XPRESS 4 KiB chunks, 1 LZX 32 KiB, 2 XPRESS 8 KiB, 3 XPRESS 16 KiB.
inline constexpr uint32_t kWofXpress4K = 0;
inline constexpr uint32_t kWofLzx = 1;
inline constexpr uint32_t kWofXpress8K = 2;
inline constexpr uint32_t kWofXpress16K = 3;
inline constexpr uint32_t kWofChunkSizes[] = {4096, 32768, 8192, 16384};

// The chunk size of an algorithm returned by wof_algorithm (0..3).
constexpr uint32_t wof_chunk_size(uint32_t algorithm) { return kWofChunkSizes[algorithm]; }

// The algorithm (0..3) of system-compression reparse data; none for data of
// any other tag (or under 8 bytes); Unsupported for another provider or an
// unknown algorithm.
Result<std::optional<uint32_t>> wof_algorithm(std::span<const uint8_t> data);

}  // namespace ntfs_core::reparse
