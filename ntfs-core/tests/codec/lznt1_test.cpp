#include <gtest/gtest.h>

#include <numeric>

#include "codec_vectors.h"
#include "codec_writers.h"
#include "codec/lznt1.h"

using namespace ntfs_core;
using ntfs_test::append;
using ntfs_test::Lznt1Chunk;
using ntfs_test::lznt1_stored;

namespace {

std::vector<uint8_t> pattern(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 7 + (i >> 8));
  return v;
}

bool fails(const Result<size_t>& r) { return !r && r.error().is(ErrorKind::Corrupt, lznt1::kLznt1Stream); }

}  // namespace

TEST(Lznt1, EmptyStreamAndZeroHeaderProduceNothing) {
  std::vector<uint8_t> out(4096, 0xAA);
  EXPECT_EQ(*lznt1::decompress({}, out), 0u);
  const std::vector<uint8_t> zero = {0, 0, 0x05, 0xB0};
  EXPECT_EQ(*lznt1::decompress(zero, out), 0u);
  EXPECT_EQ(out[0], 0xAA);
}

TEST(Lznt1, StoredChunkOf4096BytesIsCopied) {
  const auto data = pattern(4096);
  const auto in = lznt1_stored(data);
  ASSERT_EQ(in[0] | (in[1] << 8), 0x3FFF);
  std::vector<uint8_t> out(4096);
  EXPECT_EQ(*lznt1::decompress(in, out), 4096u);
  EXPECT_EQ(out, data);
}

TEST(Lznt1, OutputOf10000BytesTakesAtMostThreeChunks) {
  std::vector<uint8_t> in;
  for (int k = 0; k < 3; ++k) append(in, lznt1_stored(pattern(4096, uint8_t(k))));
  in.push_back(0xFF);  // a fourth, truncated chunk is never looked at
  in.push_back(0xBF);
  std::vector<uint8_t> out(10000);
  EXPECT_EQ(*lznt1::decompress(in, out), 10000u);
  EXPECT_EQ(out[8192 + 1807], pattern(4096, 2)[1807]);
}

TEST(Lznt1, ShortChunkLeavesZerosBeforeTheNextChunk) {
  std::vector<uint8_t> in = Lznt1Chunk().literals(pattern(100)).bytes();
  append(in, Lznt1Chunk().literals({1, 2, 3}).match(3, 9).bytes());
  std::vector<uint8_t> out(8192, 0xAA);
  EXPECT_EQ(*lznt1::decompress(in, out), 4096u + 12);
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 100, pattern(100).begin()));
  EXPECT_TRUE(std::all_of(out.begin() + 100, out.begin() + 4096, [](uint8_t b) { return b == 0; }));
  const std::vector<uint8_t> second = {1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3};
  EXPECT_TRUE(std::equal(second.begin(), second.end(), out.begin() + 4096));
}

TEST(Lznt1, TokenSplitFollowsThePosition) {
  // At position p the displacement takes max(4, bits of p - 1) bits.
  struct Case { size_t position; unsigned displacement_bits; };
  for (const Case c : {Case{16, 4}, Case{17, 5}, Case{2048, 11}, Case{2049, 12}, Case{1, 4}}) {
    SCOPED_TRACE(c.position);
    const auto lit = pattern(c.position);
    // Longest displacement (back to the chunk start) and longest length field.
    const size_t displacement = c.position;
    const size_t length = std::min<size_t>((size_t(1) << (16 - c.displacement_bits)) + 2, 4096 - c.position);
    const uint16_t raw = uint16_t(((displacement - 1) << (16 - c.displacement_bits)) | (length - 3));
    const auto in = Lznt1Chunk().literals(lit).token(raw, length).bytes();
    std::vector<uint8_t> out(4096);
    ASSERT_EQ(*lznt1::decompress(in, out), c.position + length);
    for (size_t i = 0; i < length; ++i) ASSERT_EQ(out[c.position + i], out[i]) << i;
  }
}

TEST(Lznt1, OverlappingMatchRepeatsAndIsCutAtTheChunkRoom) {
  // Displacement 1 repeats one byte; the length runs past a 40-byte buffer.
  const auto in = Lznt1Chunk().literal(7).match(1, 100).bytes();
  std::vector<uint8_t> out(40);
  EXPECT_EQ(*lznt1::decompress(in, out), 40u);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 7; }));

  // A long far match (16-byte blocks) next to a short near one.
  const auto data = pattern(64);
  const auto in2 = Lznt1Chunk().literals(data).match(64, 50).match(3, 5).bytes();
  std::vector<uint8_t> out2(4096);
  ASSERT_EQ(*lznt1::decompress(in2, out2), 64u + 50 + 5);
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 50, out2.begin() + 64));
  EXPECT_TRUE(std::equal(out2.begin() + 111, out2.begin() + 114, out2.begin() + 114));
}

TEST(Lznt1, MalformedChunksFail) {
  std::vector<uint8_t> out(4096);
  // Displacement reaching before the chunk start.
  EXPECT_TRUE(fails(lznt1::decompress(Lznt1Chunk().literals({1, 2, 3}).match(4, 3).bytes(), out)));
  // A token as the chunk's first item.
  EXPECT_TRUE(fails(lznt1::decompress(Lznt1Chunk().token(0, 3).bytes(), out)));
  // A header whose size runs one byte past the input.
  auto in = Lznt1Chunk().literals({1, 2, 3}).bytes();
  in[0]++;
  EXPECT_TRUE(fails(lznt1::decompress(in, out)));
  in.push_back(0);
  EXPECT_TRUE(lznt1::decompress(in, out).has_value());
  // A token that starts in the chunk's last byte.
  auto half = Lznt1Chunk().literals({1, 2}).token(0, 3).bytes();
  half.pop_back();
  half[0]--;
  EXPECT_TRUE(fails(lznt1::decompress(half, out)));
}

TEST(Lznt1, ChunkEndsWhenItsDataRunsOutMidFlagGroup) {
  // Flag bits beyond the data are ignored, whatever they say.
  auto in = Lznt1Chunk().literals({9, 8}).bytes();
  in[2] = 0xFC;
  std::vector<uint8_t> out(4096);
  EXPECT_EQ(*lznt1::decompress(in, out), 2u);
}

TEST(Lznt1, DecodesEveryUnitThatNtfs3gWrote) {
  const auto vectors = ntfs_test::committed_vectors("lznt1");
  ASSERT_GE(vectors.size(), 3u);
  size_t stored_chunks = 0;
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name());
    std::vector<uint8_t> out(v.out_size);
    const auto reached = lznt1::decompress(v.input, out);
    ASSERT_TRUE(reached.has_value());
    EXPECT_EQ(*reached, v.plain_length);
    EXPECT_EQ(out, v.expected);
    // Count the units' uncompressed chunks (header bit 15 clear).
    for (size_t at = 0; at + 2 <= v.input.size();) {
      const unsigned h = v.input[at] | (v.input[at + 1] << 8);
      if (h == 0) break;
      stored_chunks += (h & 0x8000) == 0;
      at += (h & 0x0FFF) + 3;
    }
  }
  EXPECT_GT(stored_chunks, 0u);
}
