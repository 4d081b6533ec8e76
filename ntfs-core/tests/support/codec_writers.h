// Test-only writers for the compressed formats: they lay out hand-chosen
// literals, matches and code lengths bit for bit, so tests can build streams
// that no real compressor emits (edge cases, malformed input).
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

namespace ntfs_test {

// A sequence of bits written most significant first into 16-bit little-endian
// words (the LZX and XPRESS bit order).
class WordBits {
 public:
  void put(uint32_t value, unsigned n) {
    for (unsigned i = n; i-- > 0;) bits_.push_back((value >> i) & 1);
  }
  size_t size() const { return bits_.size(); }
  // Word j of the stream (zero past the end).
  uint16_t word(size_t j) const {
    uint16_t w = 0;
    for (size_t b = 0; b < 16; ++b) {
      const size_t at = 16 * j + b;
      w = uint16_t((w << 1) | (at < bits_.size() ? bits_[at] : 0));
    }
    return w;
  }
  size_t words() const { return (bits_.size() + 15) / 16; }
  // The stream padded to whole words.
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> out;
    for (size_t j = 0; j < words(); ++j) {
      out.push_back(uint8_t(word(j)));
      out.push_back(uint8_t(word(j) >> 8));
    }
    return out;
  }

 private:
  std::vector<uint8_t> bits_;
};

inline void append(std::vector<uint8_t>& to, const std::vector<uint8_t>& from) {
  to.insert(to.end(), from.begin(), from.end());
}
inline void append_u16(std::vector<uint8_t>& to, uint32_t v) {
  to.push_back(uint8_t(v));
  to.push_back(uint8_t(v >> 8));
}
inline void append_u32(std::vector<uint8_t>& to, uint32_t v) {
  append_u16(to, v & 0xFFFF);
  append_u16(to, v >> 16);
}

// LZNT1 chunk data: flag bytes each followed by up to eight items. Tokens are
// split by the position they are written at, as the format requires.
class Lznt1Chunk {
 public:
  Lznt1Chunk& literal(uint8_t b) {
    item(false);
    data_.push_back(b);
    ++pos_;
    return *this;
  }
  Lznt1Chunk& literals(const std::vector<uint8_t>& bytes) {
    for (uint8_t b : bytes) literal(b);
    return *this;
  }
  // A raw token as written at the current position; `advance` is what the
  // decoder will produce for it.
  Lznt1Chunk& token(uint16_t raw, size_t advance) {
    item(true);
    append_u16(data_, raw);
    pos_ += advance;
    return *this;
  }
  Lznt1Chunk& match(size_t displacement, size_t length) {
    const unsigned d = std::max(4u, unsigned(std::bit_width(pos_ - 1)));
    return token(uint16_t(((displacement - 1) << (16 - d)) | (length - 3)), length);
  }
  size_t position() const { return pos_; }
  // The chunk with its header (bit 15: compressed).
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> out;
    append_u16(out, 0xB000 | uint32_t(data_.size() - 1));
    append(out, data_);
    return out;
  }

 private:
  void item(bool set) {
    if (count_ % 8 == 0) {
      flag_at_ = data_.size();
      data_.push_back(0);
    }
    if (set) data_[flag_at_] |= uint8_t(1u << (count_ % 8));
    ++count_;
  }
  std::vector<uint8_t> data_;
  size_t flag_at_ = 0;
  size_t count_ = 0;
  size_t pos_ = 0;
};

// An uncompressed LZNT1 chunk.
inline std::vector<uint8_t> lznt1_stored(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out;
  append_u16(out, 0x3000 | uint32_t(data.size() - 1));
  append(out, data);
  return out;
}

// An XPRESS Huffman stream. The long-length bytes sit at the byte position the
// decoder has reached when it needs them: after the words it has loaded by
// then. Having consumed C >= 1 bits it holds at least 16 more, so it has loaded
// words(C) = ceil(C / 16) + 1 words.
class XpressWriter {
 public:
  // Every symbol gets `length`; symbol s of a 9-bit code is the code s.
  explicit XpressWriter(const std::vector<uint8_t>& lengths) : lengths_(lengths) {}
  static std::vector<uint8_t> flat9() { return std::vector<uint8_t>(512, 9); }

  XpressWriter& bits(uint32_t value, unsigned n) {
    bits_.put(value, n);
    return *this;
  }
  // A symbol of the all-9-bit code.
  XpressWriter& symbol(unsigned s) { return bits(s, 9); }
  XpressWriter& literal(uint8_t b) { return symbol(b); }
  // A match header whose length nibble is `nibble` (15: `extra` bytes follow)
  // and whose offset is 2^n + low.
  XpressWriter& match(unsigned n, unsigned nibble, const std::vector<uint8_t>& extra, uint32_t low) {
    symbol(256 + (n << 4) + nibble);
    if (!extra.empty()) events_.push_back({bits_.size(), extra});
    return bits(low, n);
  }
  // A match of `length` >= 3 at `offset` >= 1, choosing the shortest form.
  XpressWriter& copy(uint32_t offset, uint32_t length) {
    const unsigned n = std::bit_width(offset) - 1;
    const uint32_t low = offset - (1u << n);
    const uint32_t v = length - 3;
    if (v < 15) return match(n, v, {}, low);
    std::vector<uint8_t> extra;
    if (v - 15 < 255) {
      extra.push_back(uint8_t(v - 15));
    } else if (v <= 0xFFFF) {
      extra.push_back(255);
      append_u16(extra, v);
    } else {
      extra.push_back(255);
      append_u16(extra, 0);
      append_u32(extra, v);
    }
    return match(n, 15, extra, low);
  }

  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> out(256);
    for (size_t i = 0; i < 256; ++i) out[i] = uint8_t(lengths_[2 * i] | (lengths_[2 * i + 1] << 4));
    size_t words = bits_.words();
    const auto loaded = [](size_t consumed) { return (consumed + 15) / 16 + 1; };
    for (const Event& e : events_) words = std::max(words, loaded(e.consumed));
    size_t next = 0;
    for (size_t j = 0; j < words; ++j) {
      // Bytes read while words 0 .. j - 1 were loaded come before word j.
      while (next < events_.size() && loaded(events_[next].consumed) <= j) append(out, events_[next++].bytes);
      append_u16(out, bits_.word(j));
    }
    while (next < events_.size()) append(out, events_[next++].bytes);
    return out;
  }

 private:
  struct Event {
    size_t consumed;  // bits consumed when the bytes are read
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> lengths_;
  WordBits bits_;
  std::vector<Event> events_;
};

// LZX blocks built from flat codes: pre-tree symbols of 5 bits, main symbols
// of 9 bits, length symbols of 8 bits and aligned symbols of 3 bits, so a
// symbol's code is the symbol itself.
class LzxWriter {
 public:
  WordBits bits;

  LzxWriter& header(unsigned type, uint32_t block_size) {
    bits.put(type, 3);
    if (block_size == 32768) {
      bits.put(1, 1);
    } else {
      bits.put(0, 1);
      bits.put(block_size, 16);
    }
    return *this;
  }
  // Code lengths for `count` symbols moving from `old_len` to `new_len`, one
  // delta symbol each.
  LzxWriter& lengths(size_t count, unsigned old_len, unsigned new_len) {
    pretree();
    for (size_t i = 0; i < count; ++i) bits.put((old_len + 17 - new_len) % 17, 5);
    return *this;
  }
  LzxWriter& pretree() {
    for (int i = 0; i < 20; ++i) bits.put(5, 4);
    return *this;
  }
  // A verbatim or aligned block's trees: main symbols 9 bits, length symbols
  // 8 bits (or none), from the all-zero lengths of a first block.
  LzxWriter& trees(bool with_length_tree = true) {
    lengths(256, 0, 9);
    lengths(240, 0, 9);
    return lengths(249, 0, with_length_tree ? 8 : 0);
  }
  LzxWriter& aligned_tree() {
    for (int i = 0; i < 8; ++i) bits.put(3, 3);
    return *this;
  }
  LzxWriter& literal(uint8_t b) {
    bits.put(b, 9);
    return *this;
  }
  LzxWriter& literals(const std::vector<uint8_t>& bytes) {
    for (uint8_t b : bytes) literal(b);
    return *this;
  }
  // A match header; a length header of 7 takes a length symbol.
  LzxWriter& match(unsigned slot, unsigned length) {
    const unsigned header = std::min(length - 2, 7u);
    bits.put(256 + slot * 8 + header, 9);
    if (header == 7) bits.put(length - 2 - 7, 8);
    return *this;
  }
};

}  // namespace ntfs_test
