/*
 * Tests parsing, building and borrowing from file-name values, and the rules for valid names. A
 * value is a 66-byte header followed by two bytes for each UTF-16 unit of the name, and many cases
 * sit one byte or one unit either side of a limit. Malformed values are made by hand, while
 * well-formed ones mostly come from the builder and are read back by the parser, so the two must
 * agree on the layout.
 */
#include <gtest/gtest.h>

#include "base/bytes.h"
#include "format/filename.h"

using namespace ntfs_core;
using namespace ntfs_core::filename;

namespace {

// A value of `size` bytes with the given name length and namespace bytes.
std::vector<uint8_t> raw_value(size_t size, uint8_t length, uint8_t name_space) {
  std::vector<uint8_t> v(size, 0);
  // The size guards let a case ask for a value too short to hold these header bytes, even an empty
  // one, without writing past its end.
  if (size > kNameLengthOffset) v[kNameLengthOffset] = length;
  if (size > kNamespaceOffset) v[kNamespaceOffset] = name_space;
  // Only low bytes are set, so each whole unit reads as u'a'. With an odd size the leftover last
  // byte stays zero.
  for (size_t i = kNameOffset; i + 1 < size; i += 2) v[i] = 'a';
  return v;
}

}  // namespace

TEST(FileNameParse, RejectsMalformedValuesInOrder) {
  struct Case { size_t size; uint8_t length; uint8_t name_space; const char* message; };
  // A name of n units needs 66 + 2n bytes: 5 units need 76, so 75 fails here and 76 is accepted
  // below. Where a row has two faults, the expected message shows which check runs first.
  const Case cases[] = {
      {65, 1, 1, bytes::kFieldOutOfBounds},
      {0, 0, 0, bytes::kFieldOutOfBounds},
      {66, 0, 4, kFileNameNamespace},   // namespace is checked before the length
      {68, 1, 0xFF, kFileNameNamespace},
      {66, 0, 1, kEmptyFileName},
      {75, 5, 1, bytes::kFieldOutOfBounds},  // 76 needed
      {67, 1, 1, bytes::kFieldOutOfBounds},
  };
  for (const auto& c : cases) {
    auto r = FileName::parse(raw_value(c.size, c.length, c.name_space));
    ASSERT_FALSE(r.has_value()) << c.size;
    EXPECT_TRUE(r.error().is(ErrorKind::Corrupt, c.message)) << c.size << " " << r.error().text();
  }
  EXPECT_TRUE(FileName::parse(raw_value(76, 5, 1)).has_value());
  EXPECT_TRUE(FileName::parse(raw_value(66 + 510, 255, 3)).has_value());
}

TEST(FileNameParse, ReadsEveryFieldOfABuiltValue) {
  // The top 16 bits hold the sequence number, 7, and the low 48 bits the record number. Parsing
  // must split them and parent_reference() must join them again.
  const uint64_t parent = uint64_t(7) << 48 | 0x123456789ABCull;
  auto built = build_file_name(parent, u"Grüße.txt", 0x20, 0x01D0000000000001ull);
  ASSERT_TRUE(built.has_value());
  ASSERT_EQ(built->size(), 66u + 2 * 9);
  // Give the copy distinct times and sizes to see each read from its place.
  auto& v = *built;
  // Fills the six 8-byte fields at offsets 8 to 48 with 100 to 105: four times, then the allocated
  // size and the data size. Swapped fields would show up as swapped numbers.
  for (uint64_t i = 0; i < 6; ++i) bytes::store_u64(v.data() + 8 + 8 * i, 100 + i);
  // The builder writes the POSIX namespace, so another value proves that the byte is really read.
  v[kNamespaceOffset] = kNamespaceWin32AndDos;

  auto f = FileName::parse(v);
  ASSERT_TRUE(f.has_value()) << f.error().text();
  EXPECT_EQ(f->name, u"Grüße.txt");
  EXPECT_EQ(f->parent, 0x123456789ABCull);
  EXPECT_EQ(f->parent_sequence, 7);
  EXPECT_EQ(f->parent_reference(), parent);
  EXPECT_EQ(f->created, 100u);
  EXPECT_EQ(f->modified, 101u);
  EXPECT_EQ(f->mft_changed, 102u);
  EXPECT_EQ(f->accessed, 103u);
  EXPECT_EQ(f->allocated_size, 104u);
  EXPECT_EQ(f->data_size, 105u);
  EXPECT_EQ(f->attributes, 0x20u);
  EXPECT_EQ(f->reparse_tag, 0u);
  EXPECT_EQ(f->name_space, kNamespaceWin32AndDos);
}

TEST(FileNameParse, ReparseTagOnlyWithTheReparseAttribute) {
  struct Case { uint32_t attributes; uint32_t tag; };
  // The same tag is stored in all three values. It is reported only when attribute bit 0x400 is
  // set, so 0x20 alone must yield 0 despite the stored bytes.
  for (auto c : {Case{0x420, 0xA000000C}, Case{0x20, 0}, Case{0x400, 0xA000000C}}) {
    auto v = raw_value(68, 1, 0);
    bytes::store_u32(v.data() + kAttributesOffset, c.attributes);
    bytes::store_u32(v.data() + kReparseTagOffset, 0xA000000C);
    auto f = FileName::parse(v);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->reparse_tag, c.tag) << std::hex << c.attributes;
  }
}

TEST(FileNameBuild, LaysOutAPosixNameWithEqualTimes) {
  auto v = build_file_name(0x0005000000000005ull, u"ab", 0x10000000, 42);
  ASSERT_TRUE(v.has_value());
  // 66 header bytes plus two units of two bytes each.
  ASSERT_EQ(v->size(), 70u);
  const uint8_t* p = v->data();
  EXPECT_EQ(bytes::load_u64(p), 0x0005000000000005ull);
  // The single time argument is copied into all four time fields; the two size fields after them
  // start at zero.
  for (size_t at : {8, 16, 24, 32}) EXPECT_EQ(bytes::load_u64(p + at), 42u);
  EXPECT_EQ(bytes::load_u64(p + 40), 0u);
  EXPECT_EQ(bytes::load_u64(p + 48), 0u);
  EXPECT_EQ(bytes::load_u32(p + 56), 0x10000000u);
  EXPECT_EQ(bytes::load_u32(p + 60), 0u);
  EXPECT_EQ(p[64], 2);
  EXPECT_EQ(p[65], kNamespacePosix);
  EXPECT_EQ(bytes::load_u16(p + 66), u'a');
  EXPECT_EQ(bytes::load_u16(p + 68), u'b');
}

TEST(FileNameBuild, RefusesNamesWhoseLengthDoesNotFitItsByte) {
  // 256 units would be stored as length 0 and the value would not parse back.
  EXPECT_EQ(build_file_name(5, std::u16string(256, u'x'), 0, 0).error(), Error::invalid_name());
  // An empty name is refused as well, since the parser rejects a stored length of 0.
  EXPECT_EQ(build_file_name(5, u"", 0, 0).error(), Error::invalid_name());
  auto longest = build_file_name(5, std::u16string(255, u'x'), 0, 0);
  ASSERT_TRUE(longest.has_value());
  EXPECT_EQ(FileName::parse(*longest)->name.size(), 255u);
}

TEST(NameUnits, BorrowsTheNameOrRejectsShortValues) {
  auto v = *build_file_name(5, u"Zé", 0, 0);
  auto units = name_units(v);
  ASSERT_TRUE(units.has_value());
  // The units point into v rather than at a copy, so v must outlive them and keep its buffer.
  EXPECT_EQ(units->bytes.data(), v.data() + kNameOffset);
  EXPECT_EQ(units->size(), 2u);
  EXPECT_EQ((*units)[1], u'é');
  EXPECT_EQ(units->to_units(), u"Zé");

  // name_units reads only the length byte: length 0 in 66 bytes is an empty name.
  auto empty = name_units(raw_value(66, 0, 0));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  // 64 bytes end before the length byte, 65 before the header is complete, and 69 are one short of
  // the 70 that two units need.
  for (auto bad : {raw_value(64, 0, 0), raw_value(65, 0, 0), raw_value(69, 2, 0)}) {
    auto r = name_units(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(ErrorKind::Corrupt, bytes::kFieldOutOfBounds));
  }
}

TEST(NameValidity, FollowsTheNamingRules) {
  struct Case { std::u16string name; bool valid; };
  // Dots and spaces are refused only at the end of a name, so the same characters in front pass.
  // The longest valid name has 255 units, the most that a one-byte length can hold.
  const Case cases[] = {
      {u"a.txt", true},
      {u"a.", false},
      {u"a ", false},
      {u".", false},
      {u"a:b", false},
      {u"", false},
      {std::u16string(255, u'n'), true},
      {std::u16string(256, u'n'), false},
      {u"a\u0001b", false},
      {u"a\u001Fb", false},
      {u"\u00E9", true},
      {u"\xD800x", true},  // lone surrogates are allowed
      {u" a", true},
      {u".profile", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_name(c.name), c.valid) << c.name.size();
  // Each forbidden character is put between two letters, so no rule about the end of a name can be
  // what rejects it.
  for (char16_t bad : std::u16string_view(u"\"*/:<>?\\|"))
    EXPECT_FALSE(is_valid_name(std::u16string(u"x") + bad + u"y")) << char(bad);
}
