#include <gtest/gtest.h>

#include <random>

#include "codec_vectors.h"
#include "codec_writers.h"
#include "codec/lzx.h"

using namespace ntfs_core;
using ntfs_test::append;
using ntfs_test::append_u32;
using ntfs_test::LzxWriter;

namespace {

bool fails(const Status& s) { return !s && s.error().is(ErrorKind::Corrupt, lzx::kLzxData); }

// Decodes into a buffer of `size` bytes; an empty vector on failure.
std::vector<uint8_t> decode(const std::vector<uint8_t>& in, size_t size, Status* status = nullptr) {
  std::vector<uint8_t> out(size, 0xAA);
  const Status s = lzx::decompress(in, out);
  if (status != nullptr) *status = s;
  return s ? out : std::vector<uint8_t>{};
}

std::vector<uint8_t> pattern(size_t n, unsigned seed = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t((i * 7 + seed + (i >> 8)) % 200);  // no 0xE8
  return v;
}

// An uncompressed block's body after its header bits: padding to the next
// word boundary (a whole word when already on one), R0..R2, the data and a
// pad byte when its length is odd.
std::vector<uint8_t> uncompressed_body(LzxWriter& w, const std::vector<uint8_t>& data,
                                       std::array<uint32_t, 3> r = {1, 1, 1}) {
  w.bits.put(0, w.bits.size() % 16 != 0 ? 16 - w.bits.size() % 16 : 16);
  std::vector<uint8_t> out = w.bits.bytes();
  for (uint32_t v : r) append_u32(out, v);
  append(out, data);
  if (data.size() % 2 != 0) out.push_back(0);
  return out;
}

std::vector<uint8_t> uncompressed_chunk(const std::vector<uint8_t>& data) {
  LzxWriter w;
  w.header(3, uint32_t(data.size()));
  return uncompressed_body(w, data);
}

}  // namespace

TEST(Lzx, EmptyOutputNeedsNoInput) {
  EXPECT_TRUE(decode({}, 0).empty());
  Status s;
  decode({}, 0, &s);
  EXPECT_TRUE(s.has_value());
}

TEST(Lzx, UncompressedBlocks) {
  const auto data = pattern(32768);
  const auto in = uncompressed_chunk(data);
  ASSERT_EQ(in.size(), 2 + 12 + 32768u);
  EXPECT_EQ(decode(in, 32768), data);

  // A 5-byte block is padded by one byte before the next block's header.
  LzxWriter w;
  w.header(3, 5);
  auto two = uncompressed_body(w, pattern(5, 1));
  LzxWriter w2;
  w2.header(3, 7);
  append(two, uncompressed_body(w2, pattern(7, 2)));
  auto expected = pattern(5, 1);
  append(expected, pattern(7, 2));
  EXPECT_EQ(decode(two, 12), expected);

  // Recent offsets and data must be in the input.
  Status s;
  decode(std::vector<uint8_t>(in.begin(), in.begin() + 13), 32768, &s);
  EXPECT_TRUE(fails(s));
  decode(std::vector<uint8_t>(in.begin(), in.end() - 1), 32768, &s);
  EXPECT_TRUE(fails(s));
}

TEST(Lzx, UncompressedBlockAlignsOnTheBitsConsumed) {
  // A verbatim block of n literals leaves the stream at every bit phase; the
  // uncompressed block after it starts at the next word boundary of the bits
  // consumed (a whole word on when already on one), whatever the reader has
  // loaded ahead.
  for (unsigned n = 1; n <= 16; ++n) {
    SCOPED_TRACE(n);
    LzxWriter w;
    w.header(1, n).trees().literals(pattern(n, 3));
    w.header(3, 3);
    const auto in = uncompressed_body(w, {201, 202, 203});
    auto expected = pattern(n, 3);
    append(expected, {201, 202, 203});
    EXPECT_EQ(decode(in, n + 3), expected);
  }
}

TEST(Lzx, BlockSizesMustFitTheChunk) {
  Status s;
  LzxWriter zero;
  zero.header(3, 0);
  decode(zero.bits.bytes(), 100, &s);
  EXPECT_TRUE(fails(s));
  LzxWriter big;
  big.header(3, 40000);
  decode(uncompressed_body(big, pattern(40000)), 32768, &s);
  EXPECT_TRUE(fails(s));
  for (unsigned type : {0u, 4u, 5u, 6u, 7u}) {
    LzxWriter w;
    w.header(type, 10);
    decode(uncompressed_body(w, pattern(10)), 10, &s);
    EXPECT_TRUE(fails(s)) << type;
  }
}

TEST(Lzx, VerbatimBlockWithoutLengthTree) {
  LzxWriter w;
  w.header(1, 12).trees(false).literals({1, 2, 3}).match(3, 8).literal(4);
  EXPECT_EQ(decode(w.bits.bytes(), 12), (std::vector<uint8_t>{1, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3, 4}));
  LzxWriter w9;
  w9.header(1, 13).trees(false).literals({1, 2, 3}).match(3, 9).literal(4);
  Status s;
  decode(w9.bits.bytes(), 13, &s);
  EXPECT_TRUE(fails(s));
}

TEST(Lzx, PositionSlotsAndRecentOffsets) {
  const auto lit = pattern(20);
  // Slot 0 before any output: offset 1 is greater than the position 0.
  Status s;
  LzxWriter first;
  first.header(1, 3).trees().match(0, 3);
  decode(first.bits.bytes(), 3, &s);
  EXPECT_TRUE(fails(s));

  struct Case { unsigned slot; unsigned extra_bits; uint32_t extra; uint32_t offset; };
  const Case cases[] = {{3, 0, 0, 1}, {4, 1, 1, 3}, {5, 1, 1, 5}, {6, 2, 3, 9}, {7, 2, 0, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot);
    LzxWriter w;
    w.header(1, 20 + 4).trees().literals(lit).match(c.slot, 4);
    w.bits.put(c.extra, c.extra_bits);
    const auto out = decode(w.bits.bytes(), 24);
    ASSERT_EQ(out.size(), 24u);
    for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(out[20 + i], out[20 + i - c.offset]);
  }

  // After a match in slot 5 (offset 5), slot 1 reuses the old R0 (offset 3 of
  // a slot 4 match before it), and slot 0 then reuses 3 again.
  LzxWriter w;
  w.header(1, 20 + 4 * 3).trees().literals(lit).match(4, 3);
  w.bits.put(1, 1);
  w.match(5, 3);
  w.bits.put(1, 1);
  w.match(1, 3).match(0, 3);
  std::vector<uint8_t> expected = lit;
  for (uint32_t offset : {3u, 5u, 3u, 3u}) {
    for (int i = 0; i < 3; ++i) expected.push_back(expected[expected.size() - offset]);
  }
  EXPECT_EQ(decode(w.bits.bytes(), 20 + 12), expected);
}

TEST(Lzx, AlignedBlocksTakeTheLowThreeBitsFromTheAlignedTree) {
  const auto lit = pattern(40);
  // Slot 8: base 16, 3 extra bits, all from the aligned tree; slot 10: base
  // 32, 4 extra bits, one read verbatim.
  LzxWriter w;
  w.header(2, 40 + 6).aligned_tree().trees().literals(lit).match(8, 3);
  w.bits.put(5, 3);  // aligned symbol 5: offset 16 + 5 - 2 = 19
  w.match(10, 3);
  w.bits.put(0, 1);
  w.bits.put(6, 3);  // offset 32 + 6 - 2 = 36
  std::vector<uint8_t> expected = lit;
  for (uint32_t offset : {19u, 36u}) {
    for (int i = 0; i < 3; ++i) expected.push_back(expected[expected.size() - offset]);
  }
  EXPECT_EQ(decode(w.bits.bytes(), 46), expected);

  LzxWriter none;
  none.header(2, 1);
  none.bits.put(0, 24);
  none.trees().literal(1);
  Status s;
  decode(none.bits.bytes(), 1, &s);
  EXPECT_TRUE(fails(s));
}

TEST(Lzx, MatchesMustStayInTheBlock) {
  Status s;
  LzxWriter w;
  w.header(1, 5).trees().literals({1, 2}).match(3, 4);  // runs one byte past the block
  w.header(3, 5);
  decode(w.bits.bytes(), 10, &s);
  EXPECT_TRUE(fails(s));
}

TEST(Lzx, LengthsCarryOverFromBlockToBlock) {
  // The second block's deltas of 0 keep the first block's lengths.
  LzxWriter w;
  w.header(1, 2).trees().literals({7, 8});
  w.header(1, 2).lengths(256, 9, 9).lengths(240, 9, 9).lengths(249, 8, 8).literals({9, 10});
  EXPECT_EQ(decode(w.bits.bytes(), 4), (std::vector<uint8_t>{7, 8, 9, 10}));
}

TEST(Lzx, ReadLengthsRuns) {
  // Pre-tree: every symbol 5 bits, so each symbol's code is itself.
  LzxWriter w;
  w.pretree();
  w.bits.put(17, 5);
  w.bits.put(2, 4);  // 6 zeros
  w.bits.put(19, 5);
  w.bits.put(1, 1);
  w.bits.put(15, 5);  // 5 x (old 3 - 15 + 17) % 17 = 5
  w.bits.put(16, 5);  // (old 3 - 16 + 17) % 17 = 4
  w.bits.put(18, 5);
  w.bits.put(31, 5);  // 51 zeros, cut at the count
  const auto in = w.bits.bytes();
  lzx::BitReader reader(in);
  std::vector<uint8_t> lengths(20, 3);
  ASSERT_TRUE(lzx::read_lengths(reader, lengths, 20).has_value());
  const std::vector<uint8_t> expected = {0, 0, 0, 0, 0, 0, 5, 5, 5, 5, 5, 4, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(lengths, expected);

  // Symbol 19 followed by a value above 16; an all-zero pre-tree.
  LzxWriter bad;
  bad.pretree();
  bad.bits.put(19, 5);
  bad.bits.put(0, 1);
  bad.bits.put(17, 5);
  const auto bad_in = bad.bits.bytes();
  lzx::BitReader r2(bad_in);
  EXPECT_TRUE(fails(lzx::read_lengths(r2, lengths, 20)));
  const std::vector<uint8_t> zeros(16, 0);
  lzx::BitReader r3(zeros);
  EXPECT_TRUE(fails(lzx::read_lengths(r3, lengths, 20)));
}

TEST(Lzx, HuffmanBuildRejectsLongAndEmptyCodes) {
  EXPECT_TRUE(lzx::Huffman::build(std::vector<uint8_t>{1, 17}).error().is(ErrorKind::Corrupt, lzx::kLzxData));
  EXPECT_TRUE(lzx::Huffman::build(std::vector<uint8_t>(8, 0)).error().is(ErrorKind::Corrupt, lzx::kLzxData));
  // One code of length 1: the bit 0 decodes, the bit 1 matches nothing.
  const auto h = lzx::Huffman::build(std::vector<uint8_t>{0, 1});
  ASSERT_TRUE(h.has_value());
  const std::vector<uint8_t> zero = {0, 0}, one = {0, 0x80};
  lzx::BitReader r0(zero), r1(one);
  EXPECT_EQ(*h->decode(r0), 1);
  EXPECT_FALSE(h->decode(r1).has_value());
}

TEST(Lzx, HuffmanDecodesLikeTheBitByBitRule) {
  // Reference: read bits one at a time; the first length k whose prefix lies
  // in [first code of k, first + count of k) names the symbol.
  const auto reference = [](const std::vector<uint8_t>& lengths, uint32_t next16) -> int {
    std::vector<int> sorted;
    unsigned count[17] = {};
    for (unsigned k = 1; k <= 16; ++k) {
      for (size_t s = 0; s < lengths.size(); ++s) {
        if (lengths[s] == k) {
          sorted.push_back(int(s));
          ++count[k];
        }
      }
    }
    uint32_t first = 0, index = 0;
    for (unsigned k = 1; k <= 16; ++k) {
      const uint32_t code = next16 >> (16 - k);
      if (code >= first && code < first + count[k]) return sorted[index + code - first];
      index += count[k];
      first = (first + count[k]) << 1;
    }
    return -1;
  };
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    // Complete, incomplete and over-subscribed sets, short and long codes.
    const size_t n = 2 + rng() % 300;
    const unsigned max_len = 1 + rng() % 16;
    std::vector<uint8_t> lengths(n);
    for (auto& l : lengths) l = rng() % 3 == 0 ? 0 : uint8_t(1 + rng() % max_len);
    lengths[rng() % n] = uint8_t(max_len);
    const auto h = lzx::Huffman::build(lengths);
    ASSERT_TRUE(h.has_value());
    for (int probe = 0; probe < 200; ++probe) {
      const uint32_t next16 = rng() & 0xFFFF;
      const std::vector<uint8_t> in = {uint8_t(next16), uint8_t(next16 >> 8)};
      lzx::BitReader reader(in);
      const auto got = h->decode(reader);
      const int want = reference(lengths, next16);
      ASSERT_EQ(got ? int(*got) : -1, want) << "round " << round << " bits " << next16;
    }
  }
}

TEST(Lzx, E8Translation) {
  const auto with_call = [](size_t size, size_t at, uint32_t value) {
    std::vector<uint8_t> data = pattern(size);
    data[at] = 0xE8;
    for (int i = 0; i < 4; ++i) data[at + 1 + i] = uint8_t(value >> (8 * i));
    return data;
  };
  const auto target = [](const std::vector<uint8_t>& out, size_t at) {
    return int32_t(out[at + 1] | (out[at + 2] << 8) | (out[at + 3] << 16) | (uint32_t(out[at + 4]) << 24));
  };
  struct Case { int32_t in; int32_t out; };
  const Case cases[] = {{150, 50}, {-50, 11'999'950}, {12'000'000, 12'000'000}, {-101, -101}, {-100, 11'999'900},
                        {0, -100}, {11'999'999, 11'999'899}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const auto out = decode(uncompressed_chunk(with_call(300, 100, uint32_t(c.in))), 300);
    ASSERT_EQ(out.size(), 300u);
    EXPECT_EQ(target(out, 100), c.out);
  }
  // Ten bytes or less are never translated; in longer outputs the last ten bytes are not looked at.
  const auto small = with_call(10, 0, 150);
  EXPECT_EQ(decode(uncompressed_chunk(small), 10), small);
  const auto tail = with_call(300, 290, 150);
  EXPECT_EQ(decode(uncompressed_chunk(tail), 300), tail);
  EXPECT_EQ(target(decode(uncompressed_chunk(with_call(300, 289, 150)), 300), 289), 150 - 289);

  // After every E8, translated or not, scanning goes on 5 bytes later: the E8
  // inside the out-of-range target at 200 is not a call.
  auto data = with_call(300, 200, 0x10E80000);
  data[205] = 0;
  const auto out = decode(uncompressed_chunk(data), 300);
  EXPECT_EQ(target(out, 200), 0x10E80000);
  EXPECT_EQ(out[203], 0xE8);
  EXPECT_EQ(out[204], 0x10);
  // The translated target 0xE896 - 100 = 0xE832 holds an E8 at 102 whose
  // value would be in range: it is not looked at either.
  auto near = with_call(300, 100, 0xE896);
  near[105] = 1;
  near[106] = 0;
  const auto translated = decode(uncompressed_chunk(near), 300);
  EXPECT_EQ(target(translated, 100), 0xE832);
  EXPECT_EQ(target(translated, 102), 0x10000);
}

TEST(Lzx, DecodesEveryWimlibChunk) {
  const auto vectors = ntfs_test::committed_vectors("lzx");
  ASSERT_GE(vectors.size(), 20u);
  std::set<unsigned> first_block_types;
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name());
    std::vector<uint8_t> out(v.out_size);
    ASSERT_TRUE(lzx::decompress(v.input, out).has_value());
    ASSERT_EQ(out, v.expected);
    first_block_types.insert(v.input[1] >> 5);
  }
  EXPECT_EQ(first_block_types, (std::set<unsigned>{1, 2}));
}
