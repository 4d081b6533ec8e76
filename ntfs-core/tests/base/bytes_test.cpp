/*
 * Checks the byte-level helpers against fixed inputs: how an error renders as text, bounds-checked
 * little-endian reads, and conversion between UTF-16 and UTF-8. Decoding to UTF-8 is lossy and
 * puts U+FFFD where a surrogate stands alone, while encoding to UTF-16 fails on malformed input.
 */
#include <gtest/gtest.h>

#include <limits>

#include "base/bytes.h"
#include "base/error.h"

using namespace ntfs_core;
using namespace ntfs_core::bytes;

TEST(ErrorText, RendersKindAndPayload) {
  EXPECT_EQ(Error::not_found().text(), "NotFound");
  EXPECT_EQ(Error::corrupt("file record signature").text(), "Corrupt(\"file record signature\")");
  EXPECT_EQ(Error::not_safe_to_write("log file is in use").text(),
            "NotSafeToWrite(\"log file is in use\")");
  EXPECT_EQ(Error::device(5).text(), "Device(5)");
  EXPECT_EQ(Error::device(-12).text(), "Device(-12)");
  // On Linux 30 is EROFS, which gets its own kind; 28 (ENOSPC) stays a device error that keeps its
  // number.
  EXPECT_EQ(Error::from_write_errno(30), Error::read_only());
  EXPECT_EQ(Error::from_write_errno(28), Error::device(28));
  // Pins the numeric value, so a kind inserted before this one fails here.
  EXPECT_EQ(static_cast<int>(ErrorKind::NotSafeToWrite), 10);
}

TEST(FieldReaders, ReadLittleEndianAndRejectOutOfBounds) {
  const uint8_t buf[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(*u16_at(buf, 0), 0x0201);
  // Offset 5 plus 4 bytes ends exactly at the size, 9: the last offset that fits.
  EXPECT_EQ(*u32_at(buf, 5), 0x09080706u);
  EXPECT_EQ(*u64_at(buf, 1), 0x0908070605040302ull);
  EXPECT_FALSE(u32_at(buf, 6).has_value());
  EXPECT_TRUE(u64_at(buf, 2).error().is(ErrorKind::Corrupt, kFieldOutOfBounds));
  // Offsets near the top of the range must not wrap into bounds.
  EXPECT_FALSE(u16_at(buf, std::numeric_limits<uint64_t>::max()).has_value());
  // Adding the width of 8 would wrap to 4, which looks in bounds for 9 bytes.
  EXPECT_FALSE(u64_at(buf, std::numeric_limits<uint64_t>::max() - 3).has_value());
  EXPECT_FALSE(u16_at({}, 0).has_value());
}

TEST(Utf16, LossyDecodingJoinsPairsAndReplacesLoneSurrogates) {
  struct Case { std::vector<uint8_t> in; std::string out; };
  const Case cases[] = {
      {{'A', 0, 'b', 0}, "Ab"},
      {{'A', 0, 'b'}, "A"},                              // trailing odd byte ignored
      {{0x3D, 0xD8, 0x00, 0xDE}, "\xF0\x9F\x98\x80"},     // U+1F600 as a pair
      {{0x3D, 0xD8, 'x', 0}, "\xEF\xBF\xBDx"},           // lone high surrogate
      {{0x00, 0xDE}, "\xEF\xBF\xBD"},                     // lone low surrogate
      {{0x5C, 0xD5}, "\xED\x95\x9C"},                     // U+D55C (Hangul)
  };
  for (const auto& c : cases) EXPECT_EQ(utf16le_lossy(c.in), c.out);
}

// The form that writes into a caller's buffer replaces what the buffer held,
// longer or shorter, ASCII or not.
TEST(Utf16, Utf8IntoABufferReplacesItsContents) {
  const struct {
    std::u16string in;
    std::string out;
  } cases[] = {
      {u"a\xD55C\xD83D\xDE00 and more", "a\xED\x95\x9C\xF0\x9F\x98\x80 and more"},
      {u"plain", "plain"},
      {u"", ""},
      {u"ab\xD800", "ab\xEF\xBF\xBD"},
      {u"\x00E9t\x00E9", "\xC3\xA9t\xC3\xA9"},
      {u"a longer name, all of it ASCII", "a longer name, all of it ASCII"},
  };
  // The buffer is carried from case to case, so each result must fully replace the one before it,
  // including a long text followed by a shorter one.
  std::string out = "left over";
  for (const auto& c : cases) {
    utf16_to_utf8(c.in, out);
    EXPECT_EQ(out, c.out);
  }
}

TEST(Utf16, Utf8RoundTripAndRejectsMalformed) {
  auto u = utf8_to_utf16("a\xF0\x9F\x98\x80\xED\x95\x9C");
  // Stops the test here on failure, since the next lines dereference the result.
  ASSERT_TRUE(u);
  EXPECT_EQ(*u, (std::u16string{u'a', 0xD83D, 0xDE00, 0xD55C}));
  EXPECT_EQ(utf16_to_utf8(*u), "a\xF0\x9F\x98\x80\xED\x95\x9C");
  // In order: an overlong slash, an encoded surrogate (U+D800), a value above U+10FFFF, a sequence
  // cut short, and a byte that UTF-8 never uses.
  for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\xFF"})
    EXPECT_FALSE(utf8_to_utf16(bad)) << bad;
}
