#include "codec/lznt1.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "codec/lz_copy.h"

namespace ntfs_core::lznt1 {

namespace {

constexpr size_t kHeaderSize = 2;
constexpr uint16_t kSizeMask = 0x0FFF;
constexpr uint16_t kCompressedFlag = 0x8000;
constexpr unsigned kMinDisplacementBits = 4;
constexpr size_t kMinMatch = 3;

// Decodes the data of one compressed chunk into `dst` (the chunk's room) and
// returns the bytes produced, or none for a malformed token.
bool decode_chunk(const uint8_t* data, size_t size, uint8_t* dst, size_t room, size_t& produced) {
  size_t i = 0;
  size_t p = 0;
  while (i < size && p < room) {
    const unsigned flags = data[i++];
    for (unsigned bit = 0; bit < 8; ++bit) {
      if (i >= size || p >= room) break;
      if ((flags & (1u << bit)) == 0) {
        dst[p++] = data[i++];
        continue;
      }
      // A token needs two bytes and something before it to refer to.
      if (size - i < 2 || p == 0) return false;
      const unsigned token = bytes::load_u16(data + i);
      i += 2;
      // The displacement field widens as the position grows, so that it can
      // always reach the chunk's start.
      const unsigned disp_bits =
          std::max(kMinDisplacementBits, unsigned(std::bit_width(p - 1)));
      const unsigned length_bits = 16 - disp_bits;
      const size_t displacement = (token >> length_bits) + 1;
      const size_t length = (token & ((1u << length_bits) - 1)) + kMinMatch;
      if (displacement > p) return false;
      const size_t n = std::min(length, room - p);
      lz::copy_match_fast(dst + p, displacement, n, dst + room);
      p += n;
    }
  }
  // Fast copies may have scribbled past the last match; what the chunk did
  // not produce must stay zero.
  std::memset(dst + p, 0, std::min(lz::kCopySlack, room - p));
  produced = p;
  return true;
}

}  // namespace

Result<size_t> decompress(bytes::ByteSpan in, bytes::MutableByteSpan out) {
  const size_t chunks = out.size() / kChunkSize + (out.size() % kChunkSize != 0);
  size_t ip = 0;
  size_t reached = 0;  // end of what the processed chunks produced
  for (size_t k = 0; k < chunks && in.size() - ip >= kHeaderSize; ++k) {
    const uint16_t header = bytes::load_u16(in.data() + ip);
    if (header == 0) break;
    const size_t total = size_t(header & kSizeMask) + 1 + kHeaderSize;
    if (total > in.size() - ip) return corrupt(kLznt1Stream);
    const uint8_t* data = in.data() + ip + kHeaderSize;
    const size_t data_size = total - kHeaderSize;
    ip += total;

    const size_t start = k * kChunkSize;
    const size_t room = std::min(kChunkSize, out.size() - start);
    std::memset(out.data() + reached, 0, start - reached);
    size_t produced = 0;
    if ((header & kCompressedFlag) == 0) {
      produced = std::min(data_size, room);
      std::memcpy(out.data() + start, data, produced);
    } else if (!decode_chunk(data, data_size, out.data() + start, room, produced)) {
      return corrupt(kLznt1Stream);
    }
    reached = start + produced;
  }
  return reached;
}

}  // namespace ntfs_core::lznt1
