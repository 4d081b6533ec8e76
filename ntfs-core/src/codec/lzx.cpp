#include "codec/lzx.h"

#include <array>
#include <cstring>

#include "codec/lz_copy.h"

namespace ntfs_core::lzx {

namespace {

constexpr unsigned kMaxLength = 16;
constexpr unsigned kLiterals = 256;
constexpr unsigned kPositionSlots = 30;
constexpr unsigned kMainSymbols = kLiterals + kPositionSlots * 8;  // 496
constexpr unsigned kLengthSymbols = 249;
constexpr unsigned kAlignedSymbols = 8;
constexpr unsigned kPreSymbols = 20;
constexpr size_t kDefaultBlockSize = 32768;
constexpr unsigned kMinMatch = 2;
constexpr unsigned kRecentOffsets = 3;

constexpr unsigned kBlockVerbatim = 1;
constexpr unsigned kBlockAligned = 2;
constexpr unsigned kBlockUncompressed = 3;

constexpr uint32_t kE8TranslationSize = 12'000'000;
constexpr size_t kE8Tail = 10;  // no call instruction is looked for in the last 10 bytes

struct Slots {
  std::array<uint8_t, kPositionSlots> extra_bits{};
  std::array<uint32_t, kPositionSlots> base{};
};

constexpr Slots make_slots() {
  Slots s;
  uint32_t base = 0;
  for (unsigned slot = 0; slot < kPositionSlots; ++slot) {
    const unsigned e = slot < 4 ? 0 : (slot / 2 - 1 > 17 ? 17 : slot / 2 - 1);
    s.extra_bits[slot] = uint8_t(e);
    s.base[slot] = base;
    base += 1u << e;
  }
  return s;
}
constexpr Slots kSlots = make_slots();
static_assert(kSlots.base[3] == 3 && kSlots.base[4] == 4 && kSlots.base[5] == 6 && kSlots.base[6] == 8);

// Undoes the encoder's rewriting of call targets: a call (0xE8) at position i
// holds an absolute target that becomes relative again.
void undo_e8_translation(uint8_t* data, size_t size) {
  if (size <= kE8Tail) return;
  const size_t limit = size - kE8Tail;
  size_t i = 0;
  while (i < limit) {
    const void* hit = std::memchr(data + i, 0xE8, limit - i);
    if (hit == nullptr) break;
    i = size_t(static_cast<const uint8_t*>(hit) - data);
    const int32_t v = int32_t(bytes::load_u32(data + i + 1));
    if (v >= 0) {
      if (uint32_t(v) < kE8TranslationSize) bytes::store_u32(data + i + 1, uint32_t(v) - uint32_t(i));
    } else if (uint64_t(-int64_t(v)) <= i) {
      bytes::store_u32(data + i + 1, uint32_t(v) + kE8TranslationSize);
    }
    // The four target bytes are never themselves the start of a call.
    i += 5;
  }
}

struct Decoder {
  Decoder(bytes::ByteSpan in, bytes::MutableByteSpan output) : out(output), bits(in) {}

  bytes::MutableByteSpan out;
  BitReader bits;
  size_t pos = 0;
  std::array<uint32_t, kRecentOffsets> recent{1, 1, 1};
  // Lengths carry over from block to block as the base of the deltas.
  std::array<uint8_t, kMainSymbols> main_lengths{};
  std::array<uint8_t, kLengthSymbols> length_lengths{};
  Huffman main_tree;
  Huffman length_tree;
  Huffman aligned_tree;

  Status compressed_block(unsigned type, size_t block_size);
  Status uncompressed_block(bytes::ByteSpan in, size_t block_size);
};

Status Decoder::compressed_block(unsigned type, size_t block_size) {
  const bool aligned = type == kBlockAligned;
  if (aligned) {
    std::array<uint8_t, kAlignedSymbols> lengths;
    for (uint8_t& len : lengths) len = uint8_t(bits.read(3));
    NTFS_TRY_STATUS(aligned_tree.assign(lengths));
  }
  NTFS_TRY_STATUS(read_lengths(bits, std::span(main_lengths).first(kLiterals), kLiterals));
  NTFS_TRY_STATUS(read_lengths(bits, std::span(main_lengths).subspan(kLiterals), kMainSymbols - kLiterals));
  NTFS_TRY_STATUS(main_tree.assign(main_lengths));
  NTFS_TRY_STATUS(read_lengths(bits, length_lengths, kLengthSymbols));
  // A block whose lengths are all zero has no length tree; only a match that
  // needs one fails.
  const bool has_length_tree = length_tree.assign(length_lengths).has_value();

  // The loop works on local copies of the reader, position and recent
  // offsets, which the compiler can keep in registers (the output's byte
  // stores could alias the members).
  BitReader bits = this->bits;
  size_t pos = this->pos;
  uint32_t r0 = recent[0], r1 = recent[1], r2 = recent[2];
  uint8_t* const dst = out.data();
  const uint8_t* const dst_limit = dst + out.size();
  const size_t end = pos + block_size;
  // Each main entry is looked up as soon as the bits before it are consumed,
  // so that the lookup overlaps the previous match's copy; it is checked only
  // when used.
  uint32_t entry = main_tree.peek_entry(bits);
  while (pos < end) {
    if (entry == 0) return corrupt(kLzxData);
    bits.consume(entry & huffman::DecodeTable::kLengthMask);
    const unsigned symbol = entry >> huffman::DecodeTable::kSymbolShift;
    if (entry < (kLiterals << huffman::DecodeTable::kSymbolShift)) {
      dst[pos++] = uint8_t(symbol);
      entry = main_tree.peek_entry(bits);
      continue;
    }
    const unsigned header = symbol - kLiterals;
    const unsigned slot = header >> 3;
    size_t length = header & 7;
    if (length == 7) {
      if (!has_length_tree) return corrupt(kLzxData);
      const int extra = length_tree.decode_or_none(bits);
      if (extra < 0) return corrupt(kLzxData);
      length += unsigned(extra);
    }
    length += kMinMatch;

    uint32_t offset;
    if (slot < kRecentOffsets) {
      // The slot's offset swaps places with the first.
      if (slot == 0) {
        offset = r0;
      } else if (slot == 1) {
        offset = r1;
        r1 = r0;
      } else {
        offset = r2;
        r2 = r0;
      }
      r0 = offset;
    } else {
      const unsigned e = kSlots.extra_bits[slot];
      uint32_t extra;
      if (aligned && e >= 3) {
        extra = bits.read(e - 3) << 3;
        const int low = aligned_tree.decode_or_none(bits);
        if (low < 0) return corrupt(kLzxData);
        extra += unsigned(low);
      } else {
        extra = bits.read(e);
      }
      offset = kSlots.base[slot] + extra - 2;
      r2 = r1;
      r1 = r0;
      r0 = offset;
    }
    entry = main_tree.peek_entry(bits);
    if (offset == 0 || offset > pos || length > end - pos) return corrupt(kLzxData);
    lz::copy_match_fast(dst + pos, offset, length, dst_limit);
    pos += length;
  }
  this->bits = bits;
  this->pos = pos;
  recent = {r0, r1, r2};
  return {};
}

Status Decoder::uncompressed_block(bytes::ByteSpan in, size_t block_size) {
  size_t at = bits.skip_to_word_boundary();
  if (!bytes::fits(in.size(), at, 4 * kRecentOffsets)) return corrupt(kLzxData);
  for (uint32_t& r : recent) {
    r = bytes::load_u32(in.data() + at);
    at += 4;
  }
  if (!bytes::fits(in.size(), at, block_size)) return corrupt(kLzxData);
  std::memcpy(out.data() + pos, in.data() + at, block_size);
  pos += block_size;
  at += block_size + (block_size & 1);  // the data is padded to a whole word
  bits.restart(at);
  return {};
}

}  // namespace

Status Huffman::assign(std::span<const uint8_t> lengths) {
  if (lengths.size() > huffman::kMaxSymbols) return corrupt(kLzxData);
  for (uint8_t len : lengths) {
    if (len > kMaxLength) return corrupt(kLzxData);
  }
  table_.build(lengths);
  if (table_.empty()) return corrupt(kLzxData);
  return {};
}

Result<Huffman> Huffman::build(std::span<const uint8_t> lengths) {
  Huffman h;
  NTFS_TRY_STATUS(h.assign(lengths));
  return h;
}

Status read_lengths(BitReader& reader, std::span<uint8_t> lengths, size_t count) {
  if (count > lengths.size()) return corrupt(kLzxData);
  std::array<uint8_t, kPreSymbols> pre_lengths;
  for (uint8_t& len : pre_lengths) len = uint8_t(reader.read(4));
  Huffman pre;
  NTFS_TRY_STATUS(pre.assign(pre_lengths));

  // The new length from a delta against the previous block's length.
  const auto delta = [](uint8_t old, int symbol) { return uint8_t((old + 17 - symbol) % 17); };
  size_t i = 0;
  while (i < count) {
    const int symbol = pre.decode_or_none(reader);
    if (symbol < 0) return corrupt(kLzxData);
    if (symbol <= 16) {
      lengths[i] = delta(lengths[i], symbol);
      ++i;
      continue;
    }
    size_t run;
    uint8_t value = 0;
    if (symbol == 17) {
      run = 4 + reader.read(4);
    } else if (symbol == 18) {
      run = 20 + reader.read(5);
    } else {
      run = 4 + reader.read(1);
      const int v = pre.decode_or_none(reader);
      if (v < 0 || v > 16) return corrupt(kLzxData);
      value = delta(lengths[i], v);
    }
    const size_t n = std::min(run, count - i);
    std::fill_n(lengths.begin() + i, n, value);
    i += n;
  }
  return {};
}

Status decompress(bytes::ByteSpan in, bytes::MutableByteSpan out) {
  Decoder d(in, out);
  const size_t size = out.size();
  while (d.pos < size) {
    const unsigned type = d.bits.read(3);
    const size_t block_size = d.bits.read(1) != 0 ? kDefaultBlockSize : d.bits.read(16);
    // Blocks never run past the chunk.
    if (block_size == 0 || block_size > size - d.pos) return corrupt(kLzxData);
    if (type == kBlockVerbatim || type == kBlockAligned) {
      NTFS_TRY_STATUS(d.compressed_block(type, block_size));
    } else if (type == kBlockUncompressed) {
      NTFS_TRY_STATUS(d.uncompressed_block(in, block_size));
    } else {
      return corrupt(kLzxData);
    }
  }
  undo_e8_translation(out.data(), size);
  return {};
}

}  // namespace ntfs_core::lzx
