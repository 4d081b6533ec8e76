/*
 * Checks decoding of raw reparse buffers into links, conversion of Windows link targets into POSIX
 * paths, and recognition of WOF compression descriptors. Small builders lay out a well-formed
 * buffer byte by byte, then overrides, truncation or patched words break one property of it at a
 * time. Each test walks a table of such buffers or targets and compares the value, or the error
 * kind together with its message. No volume or shared state is involved, so the tests can run in
 * any order.
 */
#include "reparse.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bytes.h"
#include "system_compression.h"

using namespace ntfs_core;
using namespace ntfs_core::reparse;

namespace {

// Reparse data for a link tag; the sizes default to a well-formed layout and
// can be overridden to break it.
struct LinkData {
  uint32_t tag = kTagSymlink;
  std::u16string name{};
  uint32_t flags = 0;
  uint16_t name_offset = 0;             // within the path buffer
  std::optional<uint16_t> name_length{};  // bytes; default 2 x units
  std::optional<uint16_t> data_length{};  // default: what the buffer holds
  size_t padding = 0;                   // bytes appended past the data

  // Lays out an 8-byte header, the four 16-bit name fields, flags for a symlink only, then the
  // path buffer. Overrides change the stored numbers but not the bytes laid down, which is how a
  // length can disagree with its buffer. A symlink named "x" takes 20 + 2 = 22 bytes and stores a
  // data length of 14.
  std::vector<uint8_t> build() const {
    // The path buffer starts 4 bytes later for a symlink because its flags word sits at offset 16;
    // name_offset counts from here.
    const size_t buffer = tag == kTagSymlink ? 20 : 16;
    std::vector<uint8_t> b(buffer + name_offset + 2 * name.size(), 0);
    bytes::store_u32(b.data(), tag);
    bytes::store_u16(b.data() + 4, data_length.value_or(uint16_t(b.size() - 8)));
    bytes::store_u16(b.data() + 8, name_offset);
    bytes::store_u16(b.data() + 10, name_length.value_or(uint16_t(2 * name.size())));
    bytes::store_u16(b.data() + 12, 0xBEEF);  // print name: never read
    bytes::store_u16(b.data() + 14, 0xBEEF);
    if (tag == kTagSymlink) bytes::store_u32(b.data() + 16, flags);
    for (size_t i = 0; i < name.size(); ++i)
      bytes::store_u16(b.data() + buffer + name_offset + 2 * i, name[i]);
    // Padding goes on after the default data length was computed, so these bytes lie in the buffer
    // but outside the declared data.
    b.resize(b.size() + padding, 0);
    return b;
  }
};

// Takes the buffer by value, so calls can be nested on a temporary; at + 2 must not exceed its
// size.
std::vector<uint8_t> with_u16(std::vector<uint8_t> b, size_t at, uint16_t v) {
  bytes::store_u16(b.data() + at, v);
  return b;
}

std::vector<uint8_t> truncated(std::vector<uint8_t> b, size_t n) {
  b.resize(n);
  return b;
}

}  // namespace

TEST(ReparseParse, LinksGiveTargetAndRelativeFlag) {
  struct Case {
    const char* what;
    LinkData data;
    Link link;
  };
  // Only bit 0 of the flags makes a link relative, so 0xFFFFFFFE gives false. A name length of 3
  // bytes holds one whole UTF-16 unit, hence "a". With data length 10 a mount point's data ends at
  // 8 + 10 = 18, leaving room for one unit after offset 16.
  const Case cases[] = {
      {"relative symlink", {.name = u"..\\a\\b", .flags = 1}, {"..\\a\\b", true}},
      {"absolute symlink", {.name = u"\\??\\C:\\Users\\a"}, {"\\??\\C:\\Users\\a", false}},
      {"other flag bits", {.name = u"x", .flags = 0xFFFFFFFE}, {"x", false}},
      {"mount point", {.tag = kTagMountPoint, .name = u"\\??\\D:\\"}, {"\\??\\D:\\", false}},
      {"name after print name", {.name = u"t", .flags = 1, .name_offset = 6}, {"t", true}},
      {"odd length drops last byte", {.name = u"ab", .name_length = 3}, {"a", false}},
      {"lone surrogate", {.name = u"\xD800z"}, {"\xEF\xBF\xBDz", false}},
      {"data shorter than the buffer",
       {.tag = kTagMountPoint, .name = u"ab", .name_length = 2, .data_length = 10, .padding = 8},
       {"a", false}},
      {"Hangul", {.tag = kTagMountPoint, .name = u"C:\\\xD55C"}, {"C:\\\xED\x95\x9C", false}},
  };
  for (const auto& c : cases) {
    auto r = ReparsePoint::parse(c.data.build());
    // The assertion leaves the test on failure, so the lines below never dereference an error
    // result.
    ASSERT_TRUE(r) << c.what << ": " << r.error().text();
    ASSERT_NE(r->link(), nullptr) << c.what;
    EXPECT_EQ(*r->link(), c.link) << c.what;
    EXPECT_FALSE(r->other_tag()) << c.what;
  }
}

TEST(ReparseParse, OtherTagsAreNotRead) {
  for (uint32_t tag : {kTagWof, 0x00000000u, 0xA000001Du, 0x8000000Au}) {
    // Four bytes hold just the tag, so success shows that neither a data length nor a body is
    // required for these tags.
    auto r = ReparsePoint::parse(truncated(LinkData{.tag = tag, .name = u"x"}.build(), 4));
    ASSERT_TRUE(r) << std::hex << tag;
    EXPECT_EQ(r->other_tag(), tag);
    EXPECT_EQ(r->link(), nullptr);
  }
}

TEST(ReparseParse, RejectsMalformedLinkData) {
  const char* oob = bytes::kFieldOutOfBounds;
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    const char* message;
  };
  // The expected message tells which check fired. A symlink's data length of 8 ends at offset 16,
  // just before its flags. With data length 16 the data ends at 24 while "abc" ends at 26, inside
  // the 28-byte buffer, so the limit is the declared data. The largest offset and length are
  // patched in after building, since build() would allocate the offset.
  const Case cases[] = {
      {"under 4 bytes", truncated(LinkData{}.build(), 3), oob},
      {"no data length", truncated(LinkData{.name = u"x"}.build(), 5), oob},
      {"data past the buffer", LinkData{.name = u"x", .data_length = 15}.build(), oob},
      {"data length under 4", LinkData{.tag = kTagMountPoint, .name = u"x", .data_length = 3}.build(), oob},
      {"symlink without flags", LinkData{.data_length = 8}.build(), oob},
      {"mount point of 6 bytes", LinkData{.tag = kTagMountPoint, .name = u"x", .data_length = 6}.build(),
       kReparsePoint},
      {"name length 0", LinkData{.name = u"abc", .name_length = 0}.build(), kReparsePointNoTarget},
      {"name of one byte", LinkData{.tag = kTagMountPoint, .name = u"abc", .name_length = 1}.build(),
       kReparsePointNoTarget},
      {"name one byte past the data", LinkData{.name = u"abc", .name_length = 7}.build(), oob},
      {"name past the data inside the buffer",
       LinkData{.name = u"abc", .data_length = 16, .padding = 2}.build(), oob},
      {"largest name offset and length",
       with_u16(with_u16(LinkData{.tag = kTagMountPoint, .name = u"abc"}.build(), 8, 0xFFFF), 10, 0xFFFF),
       oob},
  };
  for (const auto& c : cases) {
    auto r = ReparsePoint::parse(c.data);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().is(ErrorKind::Corrupt, c.message)) << c.what << ": " << r.error().text();
  }
}

TEST(PosixTarget, MapsWindowsTargets) {
  struct Case {
    const char* target;
    bool relative;
    size_t depth;
    std::optional<std::string> posix;
  };
  // An absolute target loses its drive and climbs depth levels to the volume root: depth 2 turns
  // C:\Users\a into ../../Users/a, and depth 0 with nothing left gives ".". Trailing separators
  // are dropped there but kept in a relative target. nullopt marks a target with no equivalent
  // inside the volume.
  const Case cases[] = {
      {"..\\a\\b", true, 0, "../a/b"},
      {"..\\a\\b", true, 3, "../a/b"},  // depth only matters for absolute targets
      {"a\\b\\", true, 0, "a/b/"},
      {"\\??\\D:\\", false, 0, "."},
      {"\\??\\D:\\", false, 1, ".."},
      {"\\??\\C:\\Users\\a", false, 2, "../../Users/a"},
      {"C:\\", false, 0, "."},
      {"z:\\dir\\\\", false, 0, "dir"},
      {"C:\\\\\\a", false, 1, "../a"},
      {"C:", false, 2, "../.."},
      {"C:x", false, 0, "x"},
      {"\\??\\UNC\\server\\share", false, 0, std::nullopt},
      {"\\??\\", false, 0, std::nullopt},
      {"", false, 0, std::nullopt},
      {"1:\\x", false, 0, std::nullopt},
      {"\\\\?\\C:\\x", false, 0, std::nullopt},
      // Relative to the drive root: mapping it to "/dir" would leave the volume.
      {"\\dir\\x", true, 0, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(posix_target(c.target, c.relative, c.depth), c.posix)
        << c.target << " relative=" << c.relative << " depth=" << c.depth;
}

namespace {

// The defaults give a descriptor that is accepted for algorithms 0 to 3; each argument spoils one
// field.
std::vector<uint8_t> wof(uint32_t algorithm, uint32_t provider = 2, uint32_t version = 1,
                         uint32_t tag = kTagWof) {
  // 8 header bytes plus the 16 data bytes declared at offset 4.
  std::vector<uint8_t> b(24, 0);
  bytes::store_u32(b.data(), tag);
  bytes::store_u32(b.data() + 4, 16);
  bytes::store_u32(b.data() + 8, version);
  bytes::store_u32(b.data() + 12, provider);
  bytes::store_u32(b.data() + 16, 1);
  bytes::store_u32(b.data() + 20, algorithm);
  return b;
}

}  // namespace

TEST(WofAlgorithm, ReadsTheFileProviderDescriptor) {
  // Indexed by algorithm number; the sizes do not rise with it.
  const uint32_t chunk[] = {4096, 32768, 8192, 16384};
  for (uint32_t a = 0; a <= 3; ++a) {
    auto r = wof_algorithm(wof(a));
    // Two layers are checked: the call succeeded, and it found a WOF descriptor.
    ASSERT_TRUE(r && *r) << a;
    EXPECT_EQ(**r, a);
    EXPECT_EQ(wof_chunk_size(a), chunk[a]);
  }
  EXPECT_EQ(wof_algorithm(wof(1)).value(), kWofLzx);
  // A different tag or too little data to hold one is simply not WOF.
  EXPECT_EQ(wof_algorithm(wof(1, 2, 1, kTagSymlink)).value(), std::nullopt);
  // Seven bytes cannot hold the 8-byte header, so this is no WOF point rather than an error; from
  // 8 bytes on, a WOF tag with a short body is refused.
  EXPECT_EQ(wof_algorithm(truncated(wof(1), 7)).value(), std::nullopt);
  EXPECT_EQ(wof_algorithm({}).value(), std::nullopt);
  // ReparsePoint::parse sees WOF data as some other point.
  EXPECT_EQ(ReparsePoint::parse(wof(1))->other_tag(), kTagWof);
}

TEST(WofAlgorithm, RefusesOtherProvidersAndAlgorithms) {
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    const char* message;
  };
  // At 20 bytes only the algorithm word is missing, yet the provider message is expected, because
  // the descriptor as a whole is incomplete.
  const Case cases[] = {
      {"algorithm 4", wof(4), kSystemCompressionAlgorithm},
      {"algorithm 0xFFFFFFFF", wof(0xFFFFFFFF), kSystemCompressionAlgorithm},
      {"provider 1", wof(1, 1), kSystemCompressionProvider},
      {"overlay version 2", wof(1, 2, 2), kSystemCompressionProvider},
      {"20 bytes", truncated(wof(1), 20), kSystemCompressionProvider},
      {"8 bytes", truncated(wof(1), 8), kSystemCompressionProvider},
  };
  for (const auto& c : cases) {
    auto r = wof_algorithm(c.data);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().is(ErrorKind::Unsupported, c.message)) << c.what << ": " << r.error().text();
  }
  // wof() fixes the word at offset 16 to 1, so a different provider version has to be patched in.
  auto provider_version = wof(1);
  bytes::store_u32(provider_version.data() + 16, 2);
  EXPECT_TRUE(wof_algorithm(provider_version).error().is(ErrorKind::Unsupported, kSystemCompressionProvider));
}
