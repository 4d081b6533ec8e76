// LZX as Windows system compression uses it: each 32 KiB chunk is an
// independent stream with a 32 KiB window, 30 position slots, no stream
// header, and E8 translation with the fixed translation size 12,000,000.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.h"
#include "base/error.h"
#include "codec/huffman_table.h"
#include "codec/word_bit_reader.h"

namespace ntfs_core::lzx {

inline constexpr const char* kLzxData = "LZX data";

// The LZX bit stream: 16-bit little-endian words, each consumed from its most
// significant bit.
using BitReader = lz::WordBitReader;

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
  // The table entry of the code at the reader's front (0 when no code
  // matches), consuming nothing; see huffman::DecodeTable.
  uint32_t peek_entry(BitReader& reader) const { return table_.decode_window(reader.peek_window()); }
  // The symbol, or -1 when no code matches.
  int decode_or_none(BitReader& reader) const {
    const uint32_t entry = table_.decode_window(reader.peek_window());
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
