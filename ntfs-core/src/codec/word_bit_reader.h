// Reader of bit streams made of 16-bit little-endian words. Header-only, so
// that a decoder's loop keeps the reader's state in registers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"

namespace ntfs_core::lz {

// A bit stream of 16-bit little-endian words, each consumed from its most
// significant bit (LZX, XPRESS). Words beyond the input's end read as zero (a
// last odd byte is the low half of a word whose high half is zero). Up to 64
// bits are loaded ahead of what is consumed.
class WordBitReader {
 public:
  explicit WordBitReader(bytes::ByteSpan input, size_t start = 0) : in_(input), pos_(start) {}

  // The next 16 bits, first bit most significant; consumes nothing.
  uint32_t peek16() { return uint32_t(peek_window() >> 48); }
  // The loaded bits, at least 16 of them valid, first bit most significant.
  uint64_t peek_window() {
    if (avail_ < 16) refill();
    return buf_;
  }
  // Drops n <= 16 bits, after peek16.
  void consume(unsigned n) {
    buf_ <<= n;
    avail_ -= n;
  }
  // Makes at least n <= 48 bits available, so that the calls below may then
  // take up to n bits in total without checking.
  void ensure(unsigned n) {
    if (avail_ < n) refill();
  }
  // The loaded bits, after ensure.
  uint64_t window() const { return buf_; }
  // Reads n <= 32 bits (n may be 0) that ensure has made available.
  uint32_t read_loaded(unsigned n) {
    const uint32_t v = uint32_t((buf_ >> 1) >> (63 - n));
    buf_ <<= n;
    avail_ -= n;
    return v;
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
  size_t skip_to_word_boundary() const { return size_t(((bits_consumed() | 15) + 1) / 8); }
  // Continues reading at byte `position` (which may lie beyond the input).
  void restart(size_t position) {
    pos_ = position;
    buf_ = 0;
    avail_ = 0;
  }

  // The bits loaded and not yet consumed.
  unsigned available() const { return avail_; }
  // Loads one more word; available() <= 48.
  void load_word() {
    uint64_t word = 0;
    if (pos_ < in_.size() && in_.size() - pos_ >= 2) {
      word = bytes::load_u16(in_.data() + pos_);
    } else if (pos_ < in_.size()) {
      word = in_[pos_];
    }
    buf_ |= word << (48 - avail_);
    pos_ += 2;
    avail_ += 16;
  }
  // Gives the words loaded beyond the first `keep` unconsumed bits back to the
  // input; 0 < keep <= available() and available() - keep is a multiple of 16.
  void unload_beyond(unsigned keep) {
    pos_ -= (avail_ - keep) / 8;
    buf_ = (buf_ >> (64 - keep)) << (64 - keep);
    avail_ = keep;
  }
  // The byte position after the loaded words; `skip_bytes` moves it on, so
  // that bytes read there by the caller are not read as words.
  size_t byte_position() const { return pos_; }
  void skip_bytes(size_t n) { pos_ += n; }

 private:
  // Loads whole words until more than 48 bits are available.
  void refill() {
    if (pos_ <= in_.size() && in_.size() - pos_ >= 8) {
      // Words w0..w3 arrive as w3:w2:w1:w0; the reader wants w0 first.
      uint64_t x = bytes::load_u64(in_.data() + pos_);
      x = ((x & 0x0000FFFF0000FFFFull) << 16) | ((x >> 16) & 0x0000FFFF0000FFFFull);
      x = (x << 32) | (x >> 32);
      const unsigned take = (64 - avail_) & ~15u;  // 16 to 64 bits
      buf_ |= (x >> (64 - take)) << (64 - take - avail_);
      pos_ += take / 8;
      avail_ += take;
      return;
    }
    while (avail_ <= 48) load_word();
  }

  bytes::ByteSpan in_;
  size_t pos_;         // byte position of the next word to load
  uint64_t buf_ = 0;   // loaded bits, most significant first; the rest zero
  unsigned avail_ = 0;
};

}  // namespace ntfs_core::lz
