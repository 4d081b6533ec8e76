/*
 * Checks that standard information parses from both a 36-byte and a 72-byte form, and that what
 * the builder writes parses back to the values given.
 */
#include <gtest/gtest.h>

#include "base/bytes.h"
#include "format/standard_information.h"

using namespace ntfs_core;
using namespace ntfs_core::standard_information;

TEST(StandardInformation, ParsesTheOldShortFormAndRejectsLess) {
  std::vector<uint8_t> v(36, 0);
  // Distinct times, 10 to 13, expose swapped fields.
  for (uint64_t i = 0; i < 4; ++i) bytes::store_u64(v.data() + 8 * i, 10 + i);
  bytes::store_u32(v.data() + 32, 0x26);
  auto si = StandardInformation::parse(v);
  ASSERT_TRUE(si.has_value());
  EXPECT_EQ(si->created, 10u);
  EXPECT_EQ(si->modified, 11u);
  EXPECT_EQ(si->mft_changed, 12u);
  EXPECT_EQ(si->accessed, 13u);
  EXPECT_EQ(si->attributes, 0x26u);

  // The attributes word ends at 32 + 4 = 36, so 35 bytes cut it short.
  v.resize(35);
  auto r = StandardInformation::parse(v);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrorKind::Corrupt, bytes::kFieldOutOfBounds));
}

TEST(StandardInformation, BuildsSeventyTwoBytesThatParseBack) {
  auto v = build_standard_information(0x20, 0x101, 777);
  ASSERT_EQ(v.size(), 72u);
  EXPECT_EQ(bytes::load_u32(v.data() + 52), 0x101u);
  // Offset 52 is left out because it holds the 0x101 passed in; the other words from byte 36 on
  // must be zero.
  for (size_t at : {36, 40, 44, 48, 56, 60, 64, 68}) EXPECT_EQ(bytes::load_u32(v.data() + at), 0u);
  auto si = StandardInformation::parse(v);
  ASSERT_TRUE(si.has_value());
  EXPECT_EQ(si->created, 777u);
  EXPECT_EQ(si->modified, 777u);
  EXPECT_EQ(si->mft_changed, 777u);
  EXPECT_EQ(si->accessed, 777u);
  EXPECT_EQ(si->attributes, 0x20u);
}
