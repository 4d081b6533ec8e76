#include "xpress.h"

#include <array>

#include "huffman_table.h"
#include "lz_copy.h"

namespace ntfs_core::xpress {

namespace {

constexpr size_t kTableBytes = 256;  // 512 code lengths, 4 bits each
constexpr unsigned kSymbols = 512;
constexpr unsigned kLiterals = 256;
constexpr size_t kMinMatch = 3;
constexpr uint32_t kLongLength = 15;  // length nibble that continues in bytes

// The bit window of the format: 32 bits, most significant first, holding
// 16 + extra valid bits. 16 more bits are loaded right after any consumption
// that leaves fewer than 16, so the stream's byte position (where the long
// lengths are read) is always the one the encoder saw.
class Bits {
 public:
  explicit Bits(bytes::ByteSpan in) : in_(in), window_((word(kTableBytes) << 16) | word(kTableBytes + 2)) {}

  uint32_t next16() const { return window_ >> 16; }

  // n <= 15.
  uint32_t take(unsigned n) {
    if (n == 0) return 0;  // a shift by 32 would be undefined
    const uint32_t v = window_ >> (32 - n);
    consume(n);
    return v;
  }

  void consume(unsigned n) {
    window_ <<= n;
    extra_ -= int(n);
    if (extra_ < 0) {
      window_ |= word(pos_) << unsigned(-extra_);
      pos_ += 2;
      extra_ += 16;
    }
  }

  // Reads the little-endian value of `width` bytes at the byte position; none
  // when the input ends first.
  bool read_bytes(unsigned width, uint32_t& value) {
    if (!bytes::fits(in_.size(), pos_, width)) return false;
    value = 0;
    for (unsigned i = 0; i < width; ++i) value |= uint32_t(in_[pos_ + i]) << (8 * i);
    pos_ += width;
    return true;
  }

 private:
  // Bytes beyond the input's end read as zero.
  uint32_t word(size_t at) const {
    const uint32_t lo = at < in_.size() ? in_[at] : 0;
    const uint32_t hi = at + 1 < in_.size() ? in_[at + 1] : 0;
    return lo | (hi << 8);
  }

  bytes::ByteSpan in_;
  size_t pos_ = kTableBytes + 4;
  uint32_t window_;
  int extra_ = 16;
};

}  // namespace

Status decompress(bytes::ByteSpan in, bytes::MutableByteSpan out) {
  if (in.size() < kTableBytes) return corrupt(kXpressData);
  std::array<uint8_t, kSymbols> lengths;
  for (size_t i = 0; i < kTableBytes; ++i) {
    lengths[2 * i] = in[i] & 0x0F;
    lengths[2 * i + 1] = in[i] >> 4;
  }
  huffman::DecodeTable code;
  code.build(lengths);
  // The lengths must not need more codes than 15 (or 16) bits can hold.
  if (code.kraft_sum() > (1u << huffman::kMaxCodeLength)) return corrupt(kXpressData);

  Bits bits(in);
  uint8_t* const dst = out.data();
  const size_t size = out.size();
  size_t pos = 0;
  while (pos < size) {
    const uint32_t entry = code.decode(bits.next16());
    if (entry == 0) return corrupt(kXpressData);
    bits.consume(entry & huffman::DecodeTable::kLengthMask);
    const uint32_t symbol = entry >> huffman::DecodeTable::kSymbolShift;
    if (symbol < kLiterals) {
      dst[pos++] = uint8_t(symbol);
      continue;
    }
    const uint32_t header = symbol - kLiterals;
    const unsigned offset_bits = header >> 4;
    uint64_t length = header & 0x0F;
    if (length == kLongLength) {
      uint32_t v = 0;
      if (!bits.read_bytes(1, v)) return corrupt(kXpressData);
      if (v < 255) {
        length = v + kLongLength;
      } else {
        if (!bits.read_bytes(2, v)) return corrupt(kXpressData);
        if (v == 0 && !bits.read_bytes(4, v)) return corrupt(kXpressData);
        if (v < kLongLength) return corrupt(kXpressData);
        length = v;
      }
    }
    length += kMinMatch;
    const size_t offset = (size_t(1) << offset_bits) + bits.take(offset_bits);
    if (offset > pos || length > size - pos) return corrupt(kXpressData);
    lz::copy_match(dst + pos, offset, size_t(length));
    pos += size_t(length);
  }
  return {};
}

}  // namespace ntfs_core::xpress
