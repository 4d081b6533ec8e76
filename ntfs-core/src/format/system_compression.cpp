/*
 * Recognizes reparse data by its tag, then checks the descriptor before handing out its algorithm
 * number.
 */
#include "format/system_compression.h"

#include <iterator>

#include "base/bytes.h"

namespace ntfs_core::reparse {

namespace {

constexpr size_t kMinTagged = 8;
constexpr size_t kDescriptorSize = 24;
constexpr uint32_t kOverlayVersion = 1;
constexpr uint32_t kFileProvider = 2;
constexpr uint32_t kFileProviderVersion = 1;

}  // namespace

Result<std::optional<uint32_t>> wof_algorithm(std::span<const uint8_t> b) {
  // Another tag is a normal answer, not an error; the size test comes first so that the tag load
  // stays in bounds.
  if (b.size() < kMinTagged || bytes::load_u32(b.data()) != kTagWof) return std::nullopt;
  if (b.size() < kDescriptorSize || bytes::load_u32(b.data() + 8) != kOverlayVersion ||
      bytes::load_u32(b.data() + 12) != kFileProvider ||
      bytes::load_u32(b.data() + 16) != kFileProviderVersion)
    return unsupported(kSystemCompressionProvider);
  const uint32_t algorithm = bytes::load_u32(b.data() + 20);
  // wof_chunk_size indexes the table unchecked, so 4 and above must stop here.
  if (algorithm >= std::size(kWofChunkSizes)) return unsupported(kSystemCompressionAlgorithm);
  return algorithm;
}

}  // namespace ntfs_core::reparse
