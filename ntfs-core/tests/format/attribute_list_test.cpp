/*
 * Builds attribute list entries, joins them into one value and parses that value back, checking
 * the decoded fields and the error for damaged input. Well-formed entries come from the library's
 * builders; unusual and broken ones are made by overwriting single header fields at their kEntry
 * offsets. The expected sizes follow from a 26-byte header and two bytes per name unit, rounded up
 * to a multiple of 8 by the builders though not required by the parser.
 */
#include <gtest/gtest.h>

#include <vector>

#include "format/attribute_list.h"
#include "base/bytes.h"

using namespace ntfs_core;
using namespace ntfs_core::attribute;

namespace {

using Bytes = std::vector<uint8_t>;

// Nothing is put between the parts, so the parser can reach the second entry only through the
// length field of the first.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The fatal check leaves this helper before error() is read from a successful result. It does not
// end the calling test, so later cases still run.
void expect_corrupt(const Bytes& value, const char* message) {
  auto r = parse_attribute_list(value);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Corrupt, message)) << r.error().text();
}

}  // namespace

TEST(AttributeList, BuildsAndParsesEntries) {
  // The top 16 bits are the sequence number and the low 48 the record number. record() must return
  // the low part alone, while reference keeps both.
  const uint64_t reference = (uint64_t(0x1234) << 48) | 0x0000ABCDEF01ull;
  Bytes unnamed = build_list_entry(0x10, u"", 0, reference, 0);
  Bytes named = build_list_entry(0x80, u"$I30", 77, 0x5, 9);
  EXPECT_EQ(unnamed.size(), 32u);
  EXPECT_EQ(named.size(), 40u);  // 26 + 8 rounded up
  EXPECT_EQ(bytes::load_u64(unnamed.data() + kEntryReferenceOffset), reference);

  auto entries = parse_attribute_list(concat({unnamed, named}));
  ASSERT_TRUE(entries) << entries.error().text();
  ASSERT_EQ(entries->size(), 2u);
  const ListEntry& a = (*entries)[0];
  EXPECT_EQ(a.type_code, 0x10u);
  EXPECT_EQ(a.reference, reference);  // sequence kept
  EXPECT_EQ(a.record(), 0xABCDEF01u);
  EXPECT_EQ(a.start_vcn, 0u);
  EXPECT_TRUE(a.name.empty());
  EXPECT_TRUE(a.name_is(""));
  const ListEntry& b = (*entries)[1];
  EXPECT_EQ(b.type_code, 0x80u);
  EXPECT_EQ(b.start_vcn, 77u);
  EXPECT_EQ(b.record(), 5u);
  EXPECT_EQ(b.id, 9);
  EXPECT_EQ(b.name, u"$I30");
  EXPECT_TRUE(b.name_is("$I30"));
  // Names compare by exact case and full length, and text that is not valid UTF-8 simply matches
  // nothing.
  EXPECT_FALSE(b.name_is("$i30"));
  EXPECT_FALSE(b.name_is("$I3"));
  EXPECT_FALSE(b.name_is("\xFF"));

  // An empty value is a valid list without entries, not an error.
  EXPECT_TRUE(parse_attribute_list({})->empty());
}

// A name given as its UTF-16LE bytes makes the same entry as one given as
// units, at every padding and at the longest name.
TEST(AttributeList, EntryFromNameBytesMatchesEntryFromUnits) {
  // An entry takes 26 + 2n bytes before padding: no name pads 26 to 32, three units fill 32
  // exactly, and 255 units fill 536. The last name is made of unpaired surrogates, which must be
  // stored as they are.
  for (const std::u16string& name : {std::u16string(), std::u16string(u"a"), std::u16string(u"\xD55C\xAE00\xF03A"),
                                     std::u16string(u"abcd"), std::u16string(255, u'\xD83D')}) {
    Bytes le(2 * name.size());
    bytes::store_utf16(le.data(), name);
    // The leading byte puts the second entry at an odd position. Appending must keep it, and must
    // count the padding from the entry's start rather than the buffer's.
    Bytes from_units, from_bytes{0xAA};
    append_list_entry(from_units, 0x80, name, 3, 0x0002'0000'0000'0040ull, 7);
    append_list_entry_le(from_bytes, 0x80, le, 3, 0x0002'0000'0000'0040ull, 7);
    EXPECT_EQ(Bytes(from_bytes.begin() + 1, from_bytes.end()), from_units) << name.size();
  }
}

TEST(AttributeList, AcceptsUnalignedEntryLengthsAndOtherNameOffsets) {
  // A 26-byte entry followed by one whose name sits at 28.
  Bytes first = build_list_entry(0x30, u"", 0, 1, 1);
  // Dropping the padding makes the next entry start at 26, which is not a multiple of 8.
  first.resize(26);
  bytes::store_u16(first.data() + kEntryLengthOffset, 26);
  Bytes second(32, 0);
  bytes::store_u32(second.data(), 0x80);
  bytes::store_u16(second.data() + kEntryLengthOffset, 32);
  second[kEntryNameLengthOffset] = 2;
  second[kEntryNameOffsetOffset] = 28;
  bytes::store_u16(second.data() + 28, 'a');
  bytes::store_u16(second.data() + 30, 'b');
  auto entries = parse_attribute_list(concat({first, second}));
  ASSERT_TRUE(entries) << entries.error().text();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[1].name, u"ab");
}

TEST(AttributeList, RejectsDamagedEntries) {
  Bytes good = build_list_entry(0x80, u"ab", 0, 1, 1);  // 32 bytes
  auto with_length = [&](uint16_t length) {
    Bytes b = good;
    bytes::store_u16(b.data() + kEntryLengthOffset, length);
    return b;
  };
  auto with_name = [&](uint8_t offset, uint8_t units) {
    Bytes b = good;
    b[kEntryNameOffsetOffset] = offset;
    b[kEntryNameLengthOffset] = units;
    return b;
  };
  // A length of 24 is below the 26-byte header, and a length of 0 would keep the parser on the
  // same entry.
  expect_corrupt(with_length(24), kAttributeListEntry);
  expect_corrupt(with_length(0), kAttributeListEntry);
  expect_corrupt(with_length(40), kAttributeListEntry);  // past the value
  expect_corrupt(with_name(26, 4), bytes::kFieldOutOfBounds);  // 26 + 8 > 32
  expect_corrupt(with_name(255, 255), bytes::kFieldOutOfBounds);
  // The length field occupies bytes 4 and 5 of an entry. Five trailing bytes cut it in half, a
  // bounds error; six hold it whole, and it then reads as 0, an entry error.
  expect_corrupt(concat({good, Bytes(5, 0)}), bytes::kFieldOutOfBounds);  // header cut
  expect_corrupt(concat({good, Bytes(6, 0)}), kAttributeListEntry);
  EXPECT_TRUE(parse_attribute_list(with_name(28, 2)));  // 28 + 4 = 32 fits
}
