/*
 * Checks how reparse point data is decoded: link targets of symlinks and mount points, their
 * translation to POSIX paths, and the algorithm named by system-compression (WOF) data. The first
 * tests feed hand-built buffers to ReparsePoint::parse, posix_target and wof_algorithm. The later
 * ones read real values out of volume images through the MFT and compare them with a manifest.
 * Links pass through two steps, parse and then posix_target, which also needs the link's depth
 * below the volume root.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "fixture.h"
#include "image.h"
#include "format/reparse.h"
#include "format/system_compression.h"

using namespace ntfs_core;
using namespace ntfs_core::reparse;

namespace {

// Reparse data for a link tag; the sizes default to a well-formed layout and
// can be overridden to break it.
struct LinkData {
  uint32_t tag = kTagSymlink;
  std::u16string name{};
  uint32_t flags = 0;
  // Raising this leaves a gap of zero bytes before the name, and build enlarges the buffer to
  // match.
  uint16_t name_offset = 0;               // within the path buffer
  std::optional<uint16_t> name_length{};  // bytes; default 2 x units
  std::optional<uint16_t> data_length{};  // default: what the buffer holds
  size_t padding = 0;                     // bytes appended past the data

  std::vector<uint8_t> build() const {
    // The path buffer follows an 8-byte header and four 16-bit name fields, so it starts at 16. A
    // symlink has 4 bytes of flags in between, which moves it to 20.
    const size_t buffer = tag == kTagSymlink ? 20 : 16;
    std::vector<uint8_t> b(buffer + name_offset + 2 * name.size(), 0);
    bytes::store_u32(b.data(), tag);
    // The length field leaves out the 8-byte header, and it is computed before padding is added. A
    // symlink named u"abc" takes 20 + 6 = 26 bytes and states 18.
    bytes::store_u16(b.data() + 4, data_length.value_or(uint16_t(b.size() - 8)));
    bytes::store_u16(b.data() + 8, name_offset);
    bytes::store_u16(b.data() + 10, name_length.value_or(uint16_t(2 * name.size())));
    // 0xBEEF as offset and length points far outside these buffers, so a parser that used the
    // print name would fail on otherwise good data.
    bytes::store_u16(b.data() + 12, 0xBEEF);  // print name: never read
    bytes::store_u16(b.data() + 14, 0xBEEF);
    // For other tags, byte 16 already belongs to the path buffer, so writing flags there would hit
    // the name or run past a short buffer.
    if (tag == kTagSymlink) bytes::store_u32(b.data() + 16, flags);
    bytes::store_utf16(b.data() + buffer + name_offset, name);
    b.resize(b.size() + padding, 0);
    return b;
  }
};

// Changes a field after the buffer is built. Setting name_offset in LinkData instead would make
// the buffer grow to fit, and the field would no longer be out of range.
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
  // Bit 0 of the flags alone marks a relative link, so 0xFFFFFFFE gives false. A length of 3 bytes
  // holds one whole UTF-16 unit, leaving "a", and a lone surrogate becomes U+FFFD, the bytes EF BF
  // BD. In the short-data case the stated length 10 ends the data at 18, exactly after the 2-byte
  // name at 16, and what follows is ignored.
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
    ASSERT_TRUE(r) << c.what << ": " << r.error().text();
    // A parsed point is either a link or some other tag, so the link must be present and other_tag
    // empty.
    ASSERT_NE(r->link(), nullptr) << c.what;
    EXPECT_EQ(*r->link(), c.link) << c.what;
    EXPECT_FALSE(r->other_tag()) << c.what;
  }
}

TEST(ReparseParse, OtherTagsAreNotRead) {
  for (uint32_t tag : {kTagWof, 0x00000000u, 0xA000001Du, 0x8000000Au}) {
    // Cutting the data to 4 bytes leaves just the tag. Parsing still succeeds, which shows that
    // nothing after the tag is needed for these points.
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
  // The limits are off by little: u"x" in a symlink makes 22 bytes and states 14, so 15 reaches
  // one byte too far. A symlink stating 8 ends at 16, before its flags, and a mount point stating
  // 6 ends at 14, inside the name fields. With u"abc" and a stated 16 the data ends at 24 while
  // the name ends at 26: the stated length is the bound, even though the padded buffer has 28
  // bytes. Name lengths 0 and 1 hold no whole unit, so there is no target.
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

// An absolute target loses its drive prefix and is expressed from the link's directory, with one
// ".." for each level of depth: depth 2 turns C:\Users\a into ../../Users/a. With nothing left to
// name, depth 0 gives "." rather than an empty string.
TEST(PosixTarget, MapsWindowsTargets) {
  struct Case {
    const char* target;
    bool relative;
    size_t depth;
    std::optional<std::string> posix;
  };
  // A trailing separator survives in a relative target but is dropped from an absolute one, where
  // repeated leading separators also count as one. The drive letter itself isn't compared with
  // anything: C, D and z all mean the root of this volume. Targets without a drive letter in the
  // expected place, such as UNC paths, have no POSIX form and give nullopt.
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

// The defaults form a descriptor that is accepted, and each parameter breaks one field. The data
// length at offset 4 is 16, the 24 bytes less the 8-byte header.
std::vector<uint8_t> wof(uint32_t algorithm, uint32_t provider = 2, uint32_t version = 1,
                         uint32_t tag = kTagWof) {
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
  // Indexed by algorithm number, and not in order of size: 1, which is LZX, has the largest chunk.
  const uint32_t chunk[] = {4096, 32768, 8192, 16384};
  for (uint32_t a = 0; a <= 3; ++a) {
    // The outer layer fails for WOF data that can't be handled; the inner one is empty when the
    // data isn't WOF at all.
    auto r = wof_algorithm(wof(a));
    ASSERT_TRUE(r && *r) << a;
    EXPECT_EQ(**r, a);
    EXPECT_EQ(wof_chunk_size(a), chunk[a]);
  }
  EXPECT_EQ(wof_algorithm(wof(1)).value(), kWofLzx);
  // A different tag or too little data to hold one is simply not WOF.
  EXPECT_EQ(wof_algorithm(wof(1, 2, 1, kTagSymlink)).value(), std::nullopt);
  // Seven bytes do hold the WOF tag but not the whole 8-byte header, so the answer is "not WOF".
  // From 8 bytes on, a cut descriptor is an error, as the next test shows.
  EXPECT_EQ(wof_algorithm(truncated(wof(1), 7)).value(), std::nullopt);
  EXPECT_EQ(wof_algorithm({}).value(), std::nullopt);
  // ReparsePoint::parse sees WOF data as some other point.
  EXPECT_EQ(ReparsePoint::parse(wof(1))->other_tag(), kTagWof);
}

// Data that carries the WOF tag but names something unknown must give an error. Answering "not
// WOF" would let a caller treat a compressed file as an ordinary one.
TEST(WofAlgorithm, RefusesOtherProvidersAndAlgorithms) {
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    const char* message;
  };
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
  // Offset 16 holds the file provider's own version, which is separate from the overlay version at
  // offset 8 and has no parameter in wof, so it is changed in place.
  auto provider_version = wof(1);
  bytes::store_u32(provider_version.data() + 16, 2);
  EXPECT_TRUE(wof_algorithm(provider_version).error().is(ErrorKind::Unsupported, kSystemCompressionProvider));
}

// The reparse points of the test volumes, read straight from their MFT
// records (the manifest names each file's record).
namespace {

// The row points into the manifest passed to reparse_values, so that manifest must outlive these
// values. The bytes are owned here and don't depend on the image, which is released when the
// function returns.
struct ImageValue {
  const ntfs_test::ManifestRow* row;
  std::vector<uint8_t> data;
};

// The $REPARSE_POINT values of the manifest rows that `want` selects.
template <class Want>
std::vector<ImageValue> reparse_values(const std::string& volume, const ntfs_test::Manifest& manifest,
                                       Want want) {
  std::vector<ImageValue> out;
  const auto image = ntfs_test::load_image(volume);
  EXPECT_TRUE(image) << volume;
  // ASSERT macros can't be used in a function that returns a value, so each expectation is
  // followed by its own exit. A bad row is reported and skipped, and the other rows are still
  // read.
  if (!image) return out;
  auto mft = ntfs_test::MftReader::open(*image);
  EXPECT_TRUE(mft) << mft.error().text();
  if (!mft) return out;
  // The row has to be taken by reference: its address is stored below, and a copy would be gone
  // after the iteration.
  for (const auto& row : manifest.rows) {
    if (!want(row)) continue;
    auto rec = mft->record(row.mft);
    EXPECT_TRUE(rec) << row.path << ": " << rec.error().text();
    if (!rec) continue;
    // 0xC0 is the type code of $REPARSE_POINT, and the attribute looked for is the unnamed one.
    auto attr = rec->find(0xC0, "");
    EXPECT_TRUE(attr && *attr) << row.path;
    if (!attr || !*attr) continue;
    auto value = mft->value(**attr);
    EXPECT_TRUE(value) << row.path << ": " << value.error().text();
    if (value) out.push_back({&row, std::move(*value)});
  }
  return out;
}

}  // namespace

TEST(ReparseOnImage, LinksGiveTheManifestTargets) {
  if (!ntfs_test::has_fixture("populated")) NTFS_FIXTURE_MISSING("populated.img");
  const auto manifest = ntfs_test::load_manifest("populated");
  const auto links = reparse_values("populated", manifest, [](const ntfs_test::ManifestRow& r) {
    return r.kind == "symlink" || r.kind == "junction";
  });
  // Without a minimum, a selection that matched nothing would skip the loop and pass.
  EXPECT_GE(links.size(), 8u);
  for (const auto& [row, data] : links) {
    auto point = ReparsePoint::parse(data);
    ASSERT_TRUE(point) << row->path << ": " << point.error().text();
    ASSERT_NE(point->link(), nullptr) << row->path;
    // The raw tag is compared with the manifest's kind because the parsed link holds only a target
    // and a relative flag and can't tell a junction from a symlink.
    EXPECT_EQ(bytes::load_u32(data.data()), row->kind == "junction" ? kTagMountPoint : kTagSymlink);
    const Link& link = *point->link();
    // Absolute targets climb from the link's directory to the root.
    const size_t depth = link.relative ? 0 : size_t(std::count(row->path.begin(), row->path.end(), '/'));
    auto target = posix_target(link.target, link.relative, depth);
    // A "-" in the manifest stands for a link with no POSIX form, so posix_target must return
    // nothing.
    if (row->target == "-") {
      EXPECT_FALSE(target) << row->path << " -> " << *target;
    } else {
      ASSERT_TRUE(target) << row->path;
      EXPECT_EQ(*target, row->target) << row->path;
      // The manifest's size for a link is the byte length of its translated target, so ../a would
      // be listed as 4.
      EXPECT_EQ(target->size(), row->size) << row->path;
    }
  }
}

namespace {

// The attributes are hexadecimal text, or "-" when there are none. That must be tested first,
// since std::stoul throws on it. 0x400 is the Windows reparse point attribute.
bool has_reparse_attribute(const ntfs_test::ManifestRow& r) {
  return r.attrs != "-" && (std::stoul(r.attrs, nullptr, 16) & 0x400) != 0;
}

}  // namespace

// A file whose reparse point is neither link nor WOF (ntfs-3g's WSL symlink).
TEST(ReparseOnImage, OtherTagsAreNotLinks) {
  if (!ntfs_test::has_fixture("populated")) NTFS_FIXTURE_MISSING("populated.img");
  const auto manifest = ntfs_test::load_manifest("populated");
  // Links have their own kinds in the manifest, so a plain file with the reparse attribute is one
  // whose tag isn't treated as a link.
  const auto points = reparse_values("populated", manifest, [](const ntfs_test::ManifestRow& r) {
    return r.kind == "file" && has_reparse_attribute(r);
  });
  EXPECT_GE(points.size(), 1u);
  for (const auto& [row, data] : points) {
    auto point = ReparsePoint::parse(data);
    ASSERT_TRUE(point) << row->path << ": " << point.error().text();
    EXPECT_EQ(point->link(), nullptr) << row->path;
    // The tag must come through unchanged from the first four bytes, and the WOF decoder must
    // answer "not WOF" here rather than fail.
    EXPECT_EQ(point->other_tag(), bytes::load_u32(data.data())) << row->path;
    EXPECT_EQ(wof_algorithm(data).value(), std::nullopt) << row->path;
  }
}

TEST(ReparseOnImage, SystemCompressedFilesNameTheirAlgorithm) {
  if (!ntfs_test::has_fixture("wof")) NTFS_FIXTURE_MISSING("wof.img");
  // The directory a file lies in tells which algorithm it was compressed with. The trailing slash
  // keeps a prefix from matching a longer directory name.
  const std::pair<std::string, uint32_t> dirs[] = {{"wof/xpress4k/", kWofXpress4K},
                                                   {"wof/lzx/", kWofLzx},
                                                   {"wof/xpress8k/", kWofXpress8K},
                                                   {"wof/xpress16k/", kWofXpress16K}};
  const auto manifest = ntfs_test::load_manifest("wof");
  const auto points = reparse_values("wof", manifest, [](const ntfs_test::ManifestRow& r) {
    return r.kind == "file" && has_reparse_attribute(r);
  });
  size_t checked = 0;
  for (const auto& [row, data] : points) {
    EXPECT_EQ(ReparsePoint::parse(data)->other_tag(), kTagWof) << row->path;
    auto algorithm = wof_algorithm(data);
    // Files outside the listed directories must still name a supported algorithm; they just have
    // no expected one to compare with.
    ASSERT_TRUE(algorithm && *algorithm) << row->path;
    for (const auto& [dir, expected] : dirs)
      if (row->path.starts_with(dir)) {
        EXPECT_EQ(**algorithm, expected) << row->path;
        ++checked;
      }
  }
  // Counts actual comparisons, so the test can't pass when no path matches the listed directories.
  EXPECT_GE(checked, 4u);
}
