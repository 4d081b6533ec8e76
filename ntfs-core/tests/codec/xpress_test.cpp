#include <gtest/gtest.h>

#include "codec_vectors.h"
#include "codec_writers.h"
#include "codec/xpress.h"

using namespace ntfs_core;
using ntfs_test::XpressWriter;

namespace {

bool fails(const Status& s) { return !s && s.error().is(ErrorKind::Corrupt, xpress::kXpressData); }

std::vector<uint8_t> decode(const std::vector<uint8_t>& in, size_t size, Status* status = nullptr) {
  std::vector<uint8_t> out(size, 0xAA);
  const Status s = xpress::decompress(in, out);
  if (status != nullptr) *status = s;
  return s ? out : std::vector<uint8_t>{};
}

std::vector<uint8_t> lengths_of(std::initializer_list<std::pair<unsigned, uint8_t>> coded) {
  std::vector<uint8_t> lengths(512, 0);
  for (auto [symbol, len] : coded) lengths[symbol] = len;
  return lengths;
}

}  // namespace

TEST(Xpress, ShortInputAndEmptyCode) {
  Status s;
  decode(std::vector<uint8_t>(255), 1, &s);
  EXPECT_TRUE(fails(s));
  // 256 bytes of zero lengths: no symbol has a code.
  decode(std::vector<uint8_t>(256), 1, &s);
  EXPECT_TRUE(fails(s));
  decode(std::vector<uint8_t>(256), 0, &s);
  EXPECT_TRUE(s.has_value());
}

TEST(Xpress, OneBitCodeAndOverSubscription) {
  // Symbols 65 and 66 of length 1: the bit 0 is 'A', the bit 1 is 'B'.
  const auto in = XpressWriter(lengths_of({{65, 1}, {66, 1}})).bits(0b0110, 4).bytes();
  EXPECT_EQ(decode(in, 4), (std::vector<uint8_t>{'A', 'B', 'B', 'A'}));
  Status s;
  decode(XpressWriter(lengths_of({{65, 1}, {66, 1}, {67, 1}})).bytes(), 1, &s);
  EXPECT_TRUE(fails(s));
  // An incomplete code decodes what it covers and fails on the rest.
  EXPECT_EQ(decode(XpressWriter(lengths_of({{65, 1}})).bits(0, 2).bytes(), 2), (std::vector<uint8_t>{'A', 'A'}));
  decode(XpressWriter(lengths_of({{65, 1}})).bits(0b01, 2).bytes(), 2, &s);
  EXPECT_TRUE(fails(s));
}

TEST(Xpress, LongCodesDecode) {
  // A complete code with lengths up to 15: 'a' 1 bit, 'b' 2 bits, ... and two
  // symbols of 15 bits; the last code is fourteen 1 bits and a 1.
  std::vector<uint8_t> lengths(512, 0);
  for (unsigned i = 0; i < 14; ++i) lengths['a' + i] = uint8_t(i + 1);
  lengths['z'] = 15;
  lengths['y'] = 15;
  const auto in = XpressWriter(lengths).bits(0x7FFF, 15).bits(0x7FFE, 15).bits(0, 1).bits(0x3FFE, 14).bytes();
  EXPECT_EQ(decode(in, 4), (std::vector<uint8_t>{'z', 'y', 'a', 'n'}));
}

TEST(Xpress, MatchLengthsInAllForms) {
  struct Case { std::vector<uint8_t> extra; size_t length; };
  const Case cases[] = {
      {{10}, 10 + 15 + 3},
      {{254}, 254 + 15 + 3},
      {{255, 0x10, 0x01}, 0x110 + 3},
      {{255, 0x00, 0x00, 20, 0, 0, 0}, 20 + 3},
      {{255, 15, 0}, 15 + 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    // A literal, then a match of offset 1 (n = 0), then a literal.
    const auto in = XpressWriter(XpressWriter::flat9()).literal('x').match(0, 15, c.extra, 0).literal('y').bytes();
    const auto out = decode(in, 1 + c.length + 1);
    ASSERT_EQ(out.size(), 1 + c.length + 1);
    EXPECT_TRUE(std::all_of(out.begin(), out.end() - 1, [](uint8_t b) { return b == 'x'; }));
    EXPECT_EQ(out.back(), 'y');
  }
  Status s;
  // A u16 length below 15, and length bytes missing at the input's end.
  decode(XpressWriter(XpressWriter::flat9()).literal('x').match(0, 15, {255, 14, 0}, 0).bytes(), 40, &s);
  EXPECT_TRUE(fails(s));
  auto cut = XpressWriter(XpressWriter::flat9()).literal('x').match(0, 15, {255, 0, 0, 20, 0, 0, 0}, 0).bytes();
  cut.erase(cut.end() - 2, cut.end());
  decode(cut, 24, &s);
  EXPECT_TRUE(fails(s));
}

TEST(Xpress, LongLengthBytesSitWhereTheWindowHasReached) {
  // Matches whose long-length bytes fall at many bit phases of the window,
  // mixed with offsets of every width (a shift by 32 must not happen for n = 0).
  XpressWriter w(XpressWriter::flat9());
  std::vector<uint8_t> expected;
  for (int i = 0; i < 300; ++i) {
    w.literal(uint8_t(i));
    expected.push_back(uint8_t(i));
  }
  for (unsigned i = 0; i < 200; ++i) {
    const uint32_t offset = 1 + (i * 37) % uint32_t(expected.size());
    const uint32_t length = 3 + (i * 13) % 300;
    w.copy(offset, length);
    for (uint32_t k = 0; k < length; ++k) expected.push_back(expected[expected.size() - offset]);
    w.literal(uint8_t(i));
    expected.push_back(uint8_t(i));
  }
  EXPECT_EQ(decode(w.bytes(), expected.size()), expected);
}

TEST(Xpress, MatchesMustFitTheOutputAndItsHistory) {
  Status s;
  // Offset 2 after one byte.
  decode(XpressWriter(XpressWriter::flat9()).literal('x').copy(2, 3).bytes(), 4, &s);
  EXPECT_TRUE(fails(s));
  // A match one byte longer than the room left is not cut short.
  const auto in = XpressWriter(XpressWriter::flat9()).literal('x').copy(1, 5).bytes();
  decode(in, 5, &s);
  EXPECT_TRUE(fails(s));
  EXPECT_EQ(decode(in, 6), std::vector<uint8_t>(6, 'x'));
}

TEST(Xpress, StopsWhenTheOutputIsFullAndReadsZerosPastTheEnd) {
  // Symbol 0 has the all-zero code: missing input decodes as zero bytes.
  const auto in = XpressWriter(XpressWriter::flat9()).literal('q').bytes();
  auto out = decode(in, 50);
  ASSERT_EQ(out.size(), 50u);
  EXPECT_EQ(out[0], 'q');
  EXPECT_TRUE(std::all_of(out.begin() + 1, out.end(), [](uint8_t b) { return b == 0; }));
}

TEST(Xpress, DecodesEveryWimlibChunk) {
  const auto vectors = ntfs_test::committed_vectors("xpress");
  ASSERT_GE(vectors.size(), 100u);
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name());
    std::vector<uint8_t> out(v.out_size);
    ASSERT_TRUE(xpress::decompress(v.input, out).has_value());
    ASSERT_EQ(out, v.expected);
  }
}
