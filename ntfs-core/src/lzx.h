// LZX as Windows system compression uses it: each 32 KiB chunk is an
// independent stream with a 32 KiB window, 30 position slots, no stream
// header, and E8 translation with the fixed translation size 12,000,000.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "bytes.h"
#include "error.h"
#include "huffman_table.h"

namespace ntfs_core::lzx {

inline constexpr const char* kLzxData = "LZX data";

// The LZX bit stream: 16-bit little-endian words, each consumed from its most
// significant bit. Words beyond the input's end read as zero (a last odd byte
// is the low half of a word whose high half is zero).
class BitReader {
 public:
  explicit BitReader(bytes::ByteSpan input, size_t start = 0) : in_(input), pos_(start) {}

  // The next 16 bits, first bit most significant; consumes nothing.
  uint32_t peek16() {
    if (avail_ < 16) refill();
    return uint32_t(buf_ >> 48);
  }
  // Drops n <= 16 bits, after peek16.
  void consume(unsigned n) {
    buf_ <<= n;
    avail_ -= n;
  }
  // Reads n <= 32 bits as a number, first bit most significant.
  uint32_t read(unsigned n) {
    if (n == 0) return 0;
    if (avail_ < n) refill();
    const uint32_t v = uint32_t(buf_ >> (64 - n));
    buf_ <<= n;
    avail_ -= n;
    return v;
  }

  // The bits consumed so far, counted from the reader's start byte at 0.
  uint64_t bits_consumed() const { return uint64_t(pos_) * 8 - avail_; }

  // Moves to the next 16-bit boundary of the consumed bits, or one whole word
  // on when already on one (the padding before an uncompressed block), and
  // returns that byte position. The reader must then be restarted.
  size_t skip_to_word_boundary();
  // Continues reading at byte `position` (which may lie beyond the input).
  void restart(size_t position);

 private:
  void refill();

  bytes::ByteSpan in_;
  size_t pos_;         // byte position of the next word to load
  uint64_t buf_ = 0;   // loaded bits, most significant first; the rest zero
  unsigned avail_ = 0;
};

// A canonical Huffman code over at most 512 symbols of length at most 16.
// Incomplete and over-subscribed codes are accepted as they are: a symbol is
// the first code that matches, reading bit by bit.
class Huffman {
 public:
  // Fails for a length above 16, more than 512 lengths, or no non-zero length.
  static Result<Huffman> build(std::span<const uint8_t> lengths);
  // The same, into this object (the decoder reuses its trees block by block).
  Status assign(std::span<const uint8_t> lengths);

  // Fails when no code matches within 16 bits.
  Result<uint16_t> decode(BitReader& reader) const {
    const int symbol = decode_or_none(reader);
    if (symbol < 0) return corrupt(kLzxData);
    return uint16_t(symbol);
  }
  // The symbol, or -1 when no code matches.
  int decode_or_none(BitReader& reader) const {
    const uint32_t entry = table_.decode(reader.peek16());
    if (entry == 0) return -1;
    reader.consume(entry & huffman::DecodeTable::kLengthMask);
    return int(entry >> huffman::DecodeTable::kSymbolShift);
  }

 private:
  huffman::DecodeTable table_;
};

// Reads `count` code lengths (at most lengths.size()) with their pre-tree and
// updates `lengths` in place: each delta applies to the length the same
// position had in the previous block.
Status read_lengths(BitReader& reader, std::span<uint8_t> lengths, size_t count);

// Decodes one chunk into `out`, whose length is the chunk's uncompressed
// length; on success every byte of `out` has been written and E8 translation
// undone. Never reads or writes outside the two buffers.
Status decompress(bytes::ByteSpan in, bytes::MutableByteSpan out);

}  // namespace ntfs_core::lzx
