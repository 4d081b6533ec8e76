#include "codec/xpress.h"

#include <array>

#include "codec/huffman_table.h"
#include "codec/lz_copy.h"
#include "codec/word_bit_reader.h"

namespace ntfs_core::xpress {

namespace {

constexpr size_t kTableBytes = 256;  // 512 code lengths, 4 bits each
constexpr unsigned kSymbols = 512;
constexpr unsigned kLiterals = 256;
constexpr size_t kMinMatch = 3;
constexpr uint32_t kLongLength = 15;  // length nibble that continues in bytes

// The format's bit window holds 32 bits, most significant first, and loads 16
// more right after any consumption that leaves fewer than 16: having consumed
// C >= 1 bits it holds 16 + (-C mod 16) of them. The long lengths are bytes
// read at the byte position after its loaded words. This reader loads further
// ahead and, at a long length, gives back what the window would not yet hold.
class Bits {
 public:
  explicit Bits(bytes::ByteSpan in) : in_(in), reader_(in, kTableBytes) {}

  // Loads enough for a code (up to 15 bits).
  void ensure_symbol() { reader_.ensure(16); }
  uint64_t window() const { return reader_.window(); }
  void consume(unsigned n) { reader_.consume(n); }
  // Reads n <= 16 bits.
  uint32_t take(unsigned n) {
    reader_.ensure(n);
    return reader_.read_loaded(n);
  }

  // Reads the little-endian value of `width` bytes at the window's byte
  // position; false when the input ends first.
  bool read_bytes(unsigned width, uint32_t& value) {
    unsigned held = reader_.available();
    if (held < 16) {
      reader_.load_word();
      held += 16;
    }
    reader_.unload_beyond(16 + held % 16);
    const size_t at = reader_.byte_position();
    if (!bytes::fits(in_.size(), at, width)) return false;
    value = 0;
    for (unsigned i = 0; i < width; ++i) value |= uint32_t(in_[at + i]) << (8 * i);
    reader_.skip_bytes(width);
    return true;
  }

 private:
  bytes::ByteSpan in_;
  lz::WordBitReader reader_;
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
  uint8_t* const dst_end = dst + out.size();
  uint8_t* op = dst;
  // Each entry is looked up as soon as the bits before it are consumed, so
  // that the lookup overlaps the previous match's copy; it is checked only
  // when used.
  bits.ensure_symbol();
  uint32_t entry = code.decode_window(bits.window());
  while (op < dst_end) {
    if (entry == 0) [[unlikely]] return corrupt(kXpressData);
    bits.consume(entry & huffman::DecodeTable::kLengthMask);
    const uint32_t symbol = entry >> huffman::DecodeTable::kSymbolShift;
    if (entry < (kLiterals << huffman::DecodeTable::kSymbolShift)) {
      *op++ = uint8_t(symbol);
      bits.ensure_symbol();
      entry = code.decode_window(bits.window());
      continue;
    }
    const uint32_t header = symbol - kLiterals;
    const unsigned offset_bits = header >> 4;
    uint64_t length = header & 0x0F;
    if (length == kLongLength) [[unlikely]] {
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
    bits.ensure_symbol();
    entry = code.decode_window(bits.window());
    if (offset > size_t(op - dst) || length > size_t(dst_end - op)) [[unlikely]] return corrupt(kXpressData);
    lz::copy_match_fast(op, offset, size_t(length), dst_end);
    op += size_t(length);
  }
  return {};
}

}  // namespace ntfs_core::xpress
