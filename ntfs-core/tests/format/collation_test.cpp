#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "format/collation.h"

using namespace ntfs_core::collation;

namespace {

// Identity except ASCII and Latin-1 lower case, as a volume's table maps them.
const std::array<uint16_t, kUpcaseUnits>& table() {
  static const auto t = [] {
    std::array<uint16_t, kUpcaseUnits> t{};
    for (size_t i = 0; i < t.size(); ++i) t[i] = uint16_t(i);
    for (uint16_t c = 'a'; c <= 'z'; ++c) t[c] = uint16_t(c - 0x20);
    for (uint16_t c = 0xE0; c <= 0xFE; ++c)
      if (c != 0xF7) t[c] = uint16_t(c - 0x20);
    return t;
  }();
  return t;
}

Upcase up() { return Upcase(table()); }

std::vector<uint8_t> le(std::u16string_view s) {
  std::vector<uint8_t> b;
  for (char16_t u : s) {
    b.push_back(uint8_t(u));
    b.push_back(uint8_t(u >> 8));
  }
  return b;
}

}  // namespace

TEST(Collation, ComparesMappedUnitsThenLength) {
  struct Case { std::u16string a, b; std::strong_ordering order; };
  const Case cases[] = {
      {u"abc", u"ABC", std::strong_ordering::equal},
      {u"abc", u"abd", std::strong_ordering::less},
      {u"ab", u"abc", std::strong_ordering::less},
      {u"abc", u"ab", std::strong_ordering::greater},
      {u"", u"", std::strong_ordering::equal},
      {u"", u"a", std::strong_ordering::less},
      {u"é", u"É", std::strong_ordering::equal},
      // '_' (0x5F) sorts after 'Z' but before 'a' unmapped; mapped, 'a' is 0x41.
      {u"_", u"a", std::strong_ordering::greater},
      // Mapped values compare as unsigned 16-bit numbers.
      {u"\uFFFF", u"a", std::strong_ordering::greater},
      // Long names: a shared stored prefix is passed over four units at a
      // time, so the first difference may lie in, at or past such a run.
      {u"file-000123.txt", u"file-000124.txt", std::strong_ordering::less},
      {u"file-000123.txt", u"FILE-000123.TXT", std::strong_ordering::equal},
      {u"abcdefgh", u"abcdefgH", std::strong_ordering::equal},
      {u"abcdefgh", u"abcdefgi", std::strong_ordering::less},
      {u"abcdefghi", u"abcdefgh", std::strong_ordering::greater},
      {u"file-0001", u"file-0001x", std::strong_ordering::less},
      {u"abcd\u0100", u"abcd\u0001", std::strong_ordering::greater},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(collate(up(), c.a, c.b), c.order);
    EXPECT_EQ(collate_bytes(up(), c.a, le(c.b)), c.order);
    auto a8 = std::string(c.a.begin(), c.a.end());  // only for ASCII rows
    if (std::all_of(c.a.begin(), c.a.end(), [](char16_t u) { return u < 0x80; })) {
      EXPECT_EQ(collate_str(up(), a8, c.b), c.order);
    }
  }
}

TEST(Collation, OnlyTheMappedValueDecides) {
  auto t = table();
  t[0x0010] = 0x00C0;  // a low unit that maps high
  t[0x00FF] = 0x0041;  // a high unit that maps low
  Upcase custom(t);
  EXPECT_EQ(collate(custom, u"\u0010", u"\u00FF"), std::strong_ordering::greater);
  EXPECT_EQ(collate(custom, u"\u00FF", u"A"), std::strong_ordering::equal);
}

TEST(Collation, ByteKeysIgnoreATrailingOddByte) {
  auto key = le(u"abc");
  key.push_back('z');  // 7 bytes: three units
  EXPECT_EQ(collate_bytes(up(), u"ABC", key), std::strong_ordering::equal);
  EXPECT_EQ(collate_bytes(up(), u"ABCz", key), std::strong_ordering::greater);
  EXPECT_EQ(collate_bytes(up(), u"", {}), std::strong_ordering::equal);
}

TEST(Collation, Utf8FormsEncodeToUtf16First) {
  // U+1F600 is the pair D83D DE00, which sorts below U+FF21 unit by unit.
  EXPECT_EQ(collate_str(up(), "\xF0\x9F\x98\x80", u"\uFF21"), std::strong_ordering::less);
  EXPECT_EQ(collate_str(up(), "\xF0\x9F\x98\x80", u"\xD83D\xDE00"), std::strong_ordering::equal);
  EXPECT_EQ(collate_strs(up(), "stream", "STREAM"), std::strong_ordering::equal);
  EXPECT_EQ(collate_strs(up(), "Grüße", "GRÜSSE"), std::strong_ordering::greater);
  // Malformed UTF-8 still collates: each spoiled byte counts as U+FFFD.
  EXPECT_EQ(collation_units("a\xFF" "b"), u"a\uFFFDb");
  EXPECT_EQ(collation_units("\xE2\x82"), u"\uFFFD\uFFFD");
  EXPECT_EQ(collate_strs(up(), "a\xC3", "A\uFFFD"), std::strong_ordering::equal);
}

TEST(UnitsEqual, IsExactWithoutMapping) {
  EXPECT_FALSE(units_equal(le(u"File"), u"file"));
  EXPECT_EQ(collate_bytes(up(), u"file", le(u"File")), std::strong_ordering::equal);
  EXPECT_TRUE(units_equal(le(u"File"), u"File"));
  EXPECT_FALSE(units_equal(le(u"Fil"), u"File"));
  auto odd = le(u"File");
  odd.push_back(0);
  EXPECT_TRUE(units_equal(odd, u"File"));
}

TEST(Sorts, AttributeOrderIsTypeThenNameThenVcn) {
  struct Desc { uint32_t type_code; std::u16string name; uint64_t lowest_vcn; int tag; };
  std::vector<Desc> v = {
      {0x80, u"b", 0, 1}, {0x30, u"", 0, 2}, {0x80, u"", 100, 3}, {0x80, u"A", 0, 4},
      {0x10, u"", 0, 5},  {0x80, u"", 0, 6}, {0x80, u"B", 0, 7},
  };
  sort_by_attribute_order(std::span(v), up());
  std::vector<int> tags;
  for (const auto& d : v) tags.push_back(d.tag);
  // b and B collate equal and keep their order.
  EXPECT_EQ(tags, (std::vector<int>{5, 2, 6, 3, 4, 1, 7}));
}

TEST(Sorts, NameOrderIsStable) {
  std::vector<NameTriple> v;
  const char16_t* names[] = {u"b", u"A", u"a", u"B", u"", u"ab"};
  for (uint64_t i = 0; i < 30; ++i) v.push_back({i, 0, names[i % 6]});
  sort_by_name_order(std::span(v), up());
  for (size_t i = 1; i < v.size(); ++i) {
    auto order = collate(up(), v[i - 1].name, v[i].name);
    ASSERT_TRUE(order <= 0) << i;
    if (order == 0) {
      EXPECT_LT(v[i - 1].first, v[i].first) << i;
    }
  }
  EXPECT_EQ(v.front().name, u"");
  EXPECT_EQ(v.back().name, u"B");
}
