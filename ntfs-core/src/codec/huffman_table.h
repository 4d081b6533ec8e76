// Canonical Huffman decoding shared by the XPRESS and LZX decoders.
//
// Codes are canonical: sorted by (length, symbol), the first code of length 1
// is 0 and the first code of length k + 1 is (first code of k + count of k) * 2.
// A symbol is the first code, reading bits most significant first, whose
// length-k prefix of the stream lies in [first code of k, first + count of k).
// A direct table answers the codes of up to 11 bits; longer codes fall back
// to that rule bit length by bit length. Both give the same symbol for every
// set of lengths, also for incomplete and over-subscribed ones.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace ntfs_core::huffman {

inline constexpr unsigned kMaxCodeLength = 16;
inline constexpr unsigned kMaxSymbols = 512;

class DecodeTable {
 public:
  // An entry is (symbol << kSymbolShift) | code length; 0 means no code.
  // The length field is 6 bits wide so that shifting a 64-bit window by an
  // entry needs no mask on machines whose shifts take the count modulo 64.
  static constexpr unsigned kSymbolShift = 6;
  static constexpr uint32_t kLengthMask = (1u << kSymbolShift) - 1;

  // Builds the code from `lengths` (at most kMaxSymbols, each at most
  // kMaxCodeLength; the caller checks both). Never fails: a set without any
  // non-zero length gives a table in which every lookup finds no code.
  void build(std::span<const uint8_t> lengths);

  // True when no symbol has a code.
  bool empty() const { return max_length_ == 0; }

  // Sum over the coded symbols of 2^(16 - length): 2^16 for a complete code,
  // less for an incomplete one, more for an over-subscribed one.
  uint32_t kraft_sum() const { return kraft_sum_; }

  // Decodes the code at the front of `next16`, the next 16 bits of the stream
  // with the first bit as the most significant. Returns an entry, 0 if no code
  // matches.
  uint32_t decode(uint32_t next16) const { return decode_window(uint64_t(next16) << 48); }
  // The same, for a 64-bit window whose most significant bit comes first
  // (one shift less on the decoders' critical path).
  uint32_t decode_window(uint64_t window) const {
    const uint32_t entry = table_[window >> (64 - kTableBits)];
    if (entry != 0) return entry;
    return decode_long(uint32_t(window >> 48));
  }

 private:
  // Codes up to this length are answered by one lookup.
  static constexpr unsigned kTableBits = 11;

  uint32_t decode_long(uint32_t next16) const;

  unsigned max_length_ = 0;
  uint32_t kraft_sum_ = 0;
  std::array<uint32_t, kMaxCodeLength + 1> first_{};
  std::array<uint16_t, kMaxCodeLength + 1> count_{};
  std::array<uint16_t, kMaxCodeLength + 1> index_{};
  // Only the parts that build() fills are ever read; left uninitialised so
  // that a table costs nothing before it is built.
  std::array<uint16_t, kMaxSymbols> sorted_;
  std::array<uint16_t, 1u << kTableBits> table_;
};

}  // namespace ntfs_core::huffman
