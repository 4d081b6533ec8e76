/*
 * Drives the runlist codec from tables of byte strings and run lists, naming the failing row
 * through SCOPED_TRACE. Decoding and encoding are first checked apart against literal bytes, so
 * that a mistake shared by both cannot hide, and then together in a round trip. Refused input must
 * give the same error kind and code in either direction.
 */
#include <gtest/gtest.h>

#include <vector>

#include "format/runlist.h"

using namespace ntfs_core;
using namespace ntfs_core::runlist;

namespace {

using Bytes = std::vector<uint8_t>;
using Runs = std::vector<ntfs_core::runlist::Run>;
// Signed because LCNs are, while VCNs and lengths are unsigned. The limit itself is still a valid
// LCN; one more is refused.
constexpr int64_t kLimit = int64_t(kClusterLimit);

void expect_runlist_error(const Error& e) {
  EXPECT_TRUE(e.is(ErrorKind::Corrupt, kRunlist)) << e.text();
}

}  // namespace

TEST(RunlistDecode, DecodesMappedAndSparseRuns) {
  struct Case { const char* what; Bytes in; uint64_t start; Runs out; };
  // The header's low nibble counts length bytes, its high nibble delta bytes, and no delta bytes
  // means sparse. In the second case 0x21 takes length 0x18 = 24 and little-endian delta 0x5634 =
  // 22068; then 0xF0 is -16, giving 22052. Lengths, unlike deltas, are not sign-extended, so a
  // lone 0x80 is 128.
  const Case cases[] = {
      {"one run", {0x11, 0x30, 0x20, 0x00}, 0, {{32, 0, 48}}},
      {"negative delta, sparse",
       {0x21, 0x18, 0x34, 0x56, 0x11, 0x10, 0xF0, 0x01, 0x08, 0x00},
       0,
       {{22068, 0, 24}, {22052, 24, 16}, {std::nullopt, 40, 8}}},
      {"single length byte 0x80 is 128", {0x11, 0x80, 0x05, 0x00}, 0, {{5, 0, 128}}},
      {"start VCN", {0x01, 0x04, 0x11, 0x02, 0x07, 0x00}, 100, {{std::nullopt, 100, 4}, {7, 104, 2}}},
      {"delta after a sparse run is from the last mapped run",
       {0x11, 0x01, 0x10, 0x01, 0x02, 0x11, 0x01, 0x05, 0x00},
       0,
       {{16, 0, 1}, {std::nullopt, 1, 2}, {21, 3, 1}}},
      {"eight-byte delta", {0x81, 0x01, 0x09, 0, 0, 0, 0, 0, 0, 0, 0x00}, 0, {{9, 0, 1}}},
      {"LCN exactly 2^40", {0x61, 0x01, 0, 0, 0, 0, 0, 0x01, 0x00}, 0, {{kLimit, 0, 1}}},
      {"VCN ending exactly at 2^40", {0x01, 0x01, 0x00}, kClusterLimit - 1, {{std::nullopt, kClusterLimit - 1, 1}}},
      {"empty list", {0x00}, 0, {}},
      {"trailing bytes after the end are ignored", {0x00, 0xFF}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto runs = decode(c.in, c.start);
    ASSERT_TRUE(runs) << runs.error().text();
    EXPECT_EQ(*runs, c.out);
  }
}

TEST(RunlistDecode, RejectsMalformedLists) {
  struct Case { const char* what; Bytes in; uint64_t start = 0; };
  // Sums have to be checked for wrapping, not just for size: ~0 + 2 gives VCN 1, which looks in
  // range, and 1 + (2^63 - 1) overflows a signed LCN. Deltas 5 and 0xF0 give 5 - 16 = -11.
  const Case cases[] = {
      {"empty input", {}},
      {"length size 0", {0x10, 0x05, 0x00}},
      {"header 0x09 (length size 9)", {0x09, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x00}},
      {"header 0x90 (delta size 9)", {0x90, 0x00}},
      {"header 0x91", {0x91, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x00}},
      {"length bytes cut", {0x02, 0x01}},
      {"delta bytes cut", {0x21, 0x01, 0x02}},
      {"no end byte after a run", {0x11, 0x30, 0x20}},
      {"zero length", {0x11, 0x00, 0x20, 0x00}},
      {"length negative as signed", {0x08, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x00}},
      {"LCN goes negative", {0x11, 0x01, 0x05, 0x11, 0x01, 0xF0, 0x00}},
      {"LCN 2^40 + 1", {0x61, 0x01, 0x01, 0, 0, 0, 0, 0x01, 0x00}},
      {"signed overflow while adding deltas",
       {0x11, 0x01, 0x01, 0x81, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x00}},
      {"VCN passes 2^40", {0x01, 0x02, 0x00}, kClusterLimit - 1},
      {"VCN wraps", {0x01, 0x02, 0x00}, ~uint64_t(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto runs = decode(c.in, c.start);
    ASSERT_FALSE(runs);
    expect_runlist_error(runs.error());
  }
}

TEST(RunlistEncode, UsesFewestBytes) {
  struct Case { const char* what; Runs in; Bytes out; };
  // Lengths are written so that they also read as positive signed numbers: 128 becomes 0x80 0x00,
  // although decode accepts a lone 0x80. Going from LCN 200 to 71 is -129, or 0xFF7F, stored as
  // 0x7F 0xFF.
  const Case cases[] = {
      {"one run", {{32, 0, 48}}, {0x11, 0x30, 0x20, 0x00}},
      {"128 clusters take two length bytes", {{1, 0, 128}}, {0x12, 0x80, 0x00, 0x01, 0x00}},
      {"delta -129 takes two bytes", {{200, 0, 1}, {71, 1, 1}},
       {0x21, 0x01, 0xC8, 0x00, 0x21, 0x01, 0x7F, 0xFF, 0x00}},
      {"delta 0 takes one byte", {{0, 0, 1}}, {0x11, 0x01, 0x00, 0x00}},
      {"sparse run", {{std::nullopt, 0, 8}}, {0x01, 0x08, 0x00}},
      {"no runs", {}, {0x00}},
      {"delta 128 needs a sign byte", {{128, 0, 1}}, {0x21, 0x01, 0x80, 0x00, 0x00}},
      {"LCN 2^40", {{kLimit, 0, 1}}, {0x61, 0x01, 0, 0, 0, 0, 0, 0x01, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = encode(c.in);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*out, c.out);
    EXPECT_EQ(encoded_size(c.in), c.out.size());
    // Into a span of any other size nothing is taken as written.
    Bytes short_by_one(c.out.size() - 1), long_by_one(c.out.size() + 1);
    EXPECT_FALSE(encode_into(c.in, short_by_one));
    EXPECT_FALSE(encode_into(c.in, long_by_one));
  }
}

// Whatever encode writes must decode again, so it refuses the same lists.
TEST(RunlistEncode, RefusesWhatDecodeRefuses) {
  struct Case { const char* what; Runs in; };
  // A run must start where the one before it ended: after {1, 0, 4} only VCN 4 will do, so 5 is a
  // gap and 3 an overlap.
  const Case cases[] = {
      {"gap in VCNs", {{1, 0, 4}, {9, 5, 1}}},
      {"overlap in VCNs", {{1, 0, 4}, {9, 3, 1}}},
      {"zero length", {{1, 0, 0}}},
      {"negative LCN", {{-1, 0, 1}}},
      {"LCN above 2^40", {{kLimit + 1, 0, 1}}},
      {"VCN past 2^40", {{1, kClusterLimit - 1, 2}}},
      {"length 2^63", {{std::nullopt, 0, uint64_t(1) << 63}}},
      {"VCN wraps", {{1, ~uint64_t(0), 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = encode(c.in);
    ASSERT_FALSE(out);
    expect_runlist_error(out.error());
    auto size = encoded_size(c.in);
    ASSERT_FALSE(size);
    expect_runlist_error(size.error());
  }
}

TEST(RunlistEncode, RoundTripsThroughDecode) {
  // The third list puts lengths around sign-bit boundaries (0x7F, 0x80, 0x8000) and drops from LCN
  // 2^40 to 0, a large negative delta. The last one ends exactly at the VCN limit.
  const std::vector<Runs> lists = {
      {{32, 0, 48}},
      {{22068, 0, 24}, {22052, 24, 16}, {std::nullopt, 40, 8}},
      {{std::nullopt, 0, 0x7F}, {kLimit, 0x7F, 0x80}, {0, 0xFF, 0x8000}, {0x123456789, 0x80FF, 0x7FFFFFFF}},
      {{5, 1000, 1}, {std::nullopt, 1001, 3}, {4, 1004, kClusterLimit - 1004}},
  };
  for (const auto& runs : lists) {
    auto bytes = encode(runs);
    ASSERT_TRUE(bytes) << bytes.error().text();
    // The bytes carry no start VCN, so it comes from the first run; a list added above must
    // therefore not be empty.
    auto back = decode(*bytes, runs.front().vcn);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, runs);
  }
}

TEST(RunlistTotals, CountSparseAndMappedClusters) {
  const Runs runs{{10, 0, 5}, {std::nullopt, 5, 7}, {3, 12, 2}};
  // 5 + 7 + 2 = 14 in all; leaving out the sparse 7 gives 7 allocated.
  EXPECT_EQ(total_clusters(runs), 14u);
  EXPECT_EQ(allocated_clusters(runs), 7u);
  EXPECT_EQ(total_clusters({}), 0u);
}
