/*
 * Builds attributes in memory, parses them back and checks both the raw header fields and the
 * decoded values. The resident and non-resident builders supply good input, view() parses it, and
 * the conversions (new value, new runs, resident to non-resident) are applied to the parsed
 * attribute and parsed again. Failure cases overwrite one header field or cut the buffer, then
 * expect a particular Corrupt message. Most non-resident cases share kRuns, so its cluster counts
 * recur in the expected numbers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "format/attribute.h"
#include "base/bytes.h"
#include "format/runlist.h"

using namespace ntfs_core;
using namespace ntfs_core::attribute;
using bytes::load_u16;
using bytes::load_u32;
using bytes::load_u64;
using bytes::store_u16;
using bytes::store_u64;
using Runs = std::vector<runlist::Run>;

namespace {

// Parsing the header succeeds even for a buffer cut to 18 bytes; the bounds errors under test come
// from the accessors called afterwards. The offset is the attribute's position within its record
// and shifts resident_range(), while b itself begins at the attribute.
Attribute view(const std::vector<uint8_t>& b, size_t offset = 0) {
  auto a = parse_header(b, offset);
  EXPECT_TRUE(a) << a.error().text();
  return *a;
}

void expect_corrupt(const Error& e, const char* message) {
  EXPECT_TRUE(e.is(ErrorKind::Corrupt, message)) << e.text() << " expected " << message;
}

// A run is LCN, first VCN and length, with no LCN for a hole. These cover 40 clusters, VCN 0 to
// 39, of which 16 + 8 = 24 are mapped. The third run lies below the first on disk, so its LCN is
// stored as a negative difference.
const Runs kRuns{{100, 0, 16}, {std::nullopt, 16, 16}, {40, 32, 8}};

// The sizes are allocated, data and initialized, in that order. 40960 is 40 clusters of 1024
// bytes, and the three differ so that a mixed-up field shows.
std::vector<uint8_t> data_attribute(const Runs& runs = kRuns, Sizes sizes = {40960, 40000, 30000}) {
  return *build_non_resident(0x80, "", 3, runs, sizes);
}

// A resident attribute whose flags are set by hand (builders make flags 0).
std::vector<uint8_t> resident_with_flags(uint16_t flags, std::string_view name = "") {
  const uint8_t value[] = {1, 2, 3};
  auto b = *build_resident(0x80, name, value, 5, false);
  store_u16(b.data() + kFlagsOffset, flags);
  return b;
}

}  // namespace

TEST(BuildResident, PlacesNameAndValue) {
  // 24 header bytes and 74 of value make 98, padded to 104.
  std::vector<uint8_t> value(74, 0xAA);
  auto plain = *build_resident(0x30, "", value, 2, true);
  EXPECT_EQ(plain.size(), 104u);
  EXPECT_EQ(load_u16(plain.data() + kValueOffsetOffset), 24);
  EXPECT_EQ(load_u32(plain.data() + kLengthOffset), 104u);
  EXPECT_EQ(plain[kIndexedFlagOffset], 1);

  // The four-unit name takes 8 bytes after the 24-byte header, which moves the value to 32.
  auto named = *build_resident(0x90, "$I30", value, 7, false);
  EXPECT_EQ(load_u16(named.data() + kValueOffsetOffset), 32);
  Attribute a = view(named, 200);
  EXPECT_TRUE(a.name_is("$I30"));
  EXPECT_EQ(a.id, 7);
  EXPECT_EQ(a.type_code, 0x90u);
  auto v = a.resident_value();
  ASSERT_TRUE(v);
  EXPECT_EQ(std::vector<uint8_t>(v->begin(), v->end()), value);
  // Positions are relative to the record: 200 + 32 = 232 for the start, and 74 bytes later 306 for
  // the end.
  EXPECT_EQ(*a.resident_range(), std::make_pair(size_t(232), size_t(306)));
  EXPECT_EQ(*a.data_size(), 74u);
}

TEST(BuildResident, StoresNamesBeyondTheBasicPlaneAsSurrogatePairs) {
  auto b = *build_resident(0x80, "x\xF0\x9F\x98\x80", {}, 0, false);
  Attribute a = view(b);
  EXPECT_EQ(a.name_bytes().size(), 6u);  // 'x' and a surrogate pair
  EXPECT_EQ(a.name(), "x\xF0\x9F\x98\x80");
}

TEST(BuildAttribute, MalformedNamesAreInvalidName) {
  // 128 four-byte characters are 256 UTF-16 units: one more than the length field holds.
  std::string astral;
  for (int i = 0; i < 128; ++i) astral += "\xF0\x9F\x98\x80";
  // In order: a byte that cannot start a character, a two-byte sequence cut short, an encoded
  // surrogate, an overlong slash, and two names of 256 units. The astral one has only 128
  // characters, so the limit has to be counted in UTF-16 units.
  const std::string names[] = {"\xFF", "a\xC3", "\xED\xA0\x80", "\xC0\xAF", std::string(256, 'a'), astral};
  for (const auto& name : names) {
    EXPECT_EQ(build_resident(0x80, name, {}, 0, false).error(), Error::invalid_name()) << name.size();
    EXPECT_EQ(build_non_resident(0x80, name, 0, kRuns, {}).error(), Error::invalid_name()) << name.size();
  }
  // 255 units is the longest name that the one-byte length field can hold, and it must still be
  // accepted.
  EXPECT_EQ((*build_resident(0x80, std::string(255, 'a'), {}, 0, false))[kNameLengthOffset], 255);
}

// The name read in place agrees with the parsed attribute's, and a name
// that lies outside the bytes, or bytes shorter than a header, give none.
TEST(NameBytesOf, ReadsTheNameInPlaceWithinBounds) {
  const auto named = *build_resident(0x80, "meta", std::vector<uint8_t>{1, 2}, 3, false);
  EXPECT_TRUE(std::ranges::equal(name_bytes_of(named), view(named).name_bytes()));
  EXPECT_EQ(name_bytes_of(named).size(), 8u);
  EXPECT_TRUE(name_bytes_of(*build_resident(0x80, "", std::vector<uint8_t>{1}, 3, false)).empty());
  auto outside = named;
  // The 8-byte name would begin 4 bytes before the end and so run 4 bytes past it.
  store_u16(outside.data() + kNameOffsetOffset, uint16_t(outside.size() - 4));
  EXPECT_TRUE(name_bytes_of(outside).empty());
  EXPECT_TRUE(name_bytes_of(std::span(named).first(kHeaderSize - 1)).empty());
}

TEST(ResidentValue, RejectsBadHeaders) {
  auto good = *build_resident(0x80, "", std::vector<uint8_t>(8, 1), 0, false);

  auto past_end = good;
  bytes::store_u32(past_end.data() + kValueLengthOffset, 9);  // 24 + 9 > 32
  auto offset_past_end = good;
  // The offset alone lies outside the 32 bytes, whatever the value length says.
  store_u16(offset_past_end.data() + kValueOffsetOffset, 0xFFFF);

  // resident_value() and resident_range() must fail alike on the same header. The 20-byte cut
  // keeps the value length at 16 but loses the value offset at 20.
  struct Case { std::vector<uint8_t> bytes; const char* message; };
  const Case cases[] = {
      {data_attribute(), kExpectedResident},
      {std::vector<uint8_t>(good.begin(), good.begin() + 20), bytes::kFieldOutOfBounds},
      {past_end, bytes::kFieldOutOfBounds},
      {offset_past_end, bytes::kFieldOutOfBounds},
  };
  for (const auto& c : cases) {
    Attribute a = view(c.bytes);
    expect_corrupt(a.resident_value().error(), c.message);
    expect_corrupt(a.resident_range().error(), c.message);
  }
}

TEST(DataSize, ReadsTheFormsSizeField) {
  // A non-resident attribute answers from its data size field, not from the allocated or
  // initialized size; a resident one answers with its value length.
  EXPECT_EQ(*view(data_attribute()).data_size(), 40000u);
  auto resident = *build_resident(0x80, "", std::vector<uint8_t>(5), 0, false);
  EXPECT_EQ(*view(resident).data_size(), 5u);

  auto nr = data_attribute();
  // The data size occupies bytes 48 to 55, so a 48-byte buffer ends just before it. In the
  // resident case below, 18 bytes cut the value length, at 16, in half.
  expect_corrupt(view(std::vector<uint8_t>(nr.begin(), nr.begin() + 48)).data_size().error(),
                 bytes::kFieldOutOfBounds);
  expect_corrupt(view(std::vector<uint8_t>(resident.begin(), resident.begin() + 18)).data_size().error(),
                 bytes::kFieldOutOfBounds);
}

TEST(BuildNonResident, EmptyRunlistGivesAn72ByteAttribute) {
  // The 64-byte header and the single end byte of an empty runlist make 65, padded to 72.
  auto b = *build_non_resident(0x80, "", 0, {}, {});
  EXPECT_EQ(b.size(), 72u);
  EXPECT_EQ(load_u16(b.data() + kMappingPairsOffsetOffset), 64);
  EXPECT_EQ(b[64], 0);
  auto nr = view(b).non_resident();
  ASSERT_TRUE(nr) << nr.error().text();
  EXPECT_TRUE(nr->runs.empty());
  EXPECT_EQ(nr->lowest_vcn, 0u);
  // The highest VCN is the lowest plus the cluster count minus 1. With no clusters that is 0 - 1,
  // which wraps to all ones; readers must take it as an empty attribute and not as a huge one.
  EXPECT_EQ(nr->highest_vcn, 0xFFFFFFFFFFFFFFFFull);
  EXPECT_FALSE(nr->compressed_size);
}

TEST(BuildNonResident, RoundTripsHeaderAndRuns) {
  auto b = *build_non_resident(0xA0, "$I30", 9, kRuns, {40960, 40000, 30000});
  Attribute a = view(b);
  EXPECT_TRUE(a.is_non_resident);
  EXPECT_TRUE(a.name_is("$I30"));
  // The name follows the 64-byte header, and its 8 bytes push the mapping pairs to 72.
  EXPECT_EQ(load_u16(b.data() + kNameOffsetOffset), 64);
  EXPECT_EQ(load_u16(b.data() + kMappingPairsOffsetOffset), 72);
  EXPECT_EQ(b.size() % 8, 0u);
  auto nr = a.non_resident();
  ASSERT_TRUE(nr) << nr.error().text();
  EXPECT_EQ(nr->runs, kRuns);
  EXPECT_EQ(nr->lowest_vcn, 0u);
  EXPECT_EQ(nr->highest_vcn, 39u);
  EXPECT_EQ(nr->allocated_size, 40960u);
  EXPECT_EQ(nr->data_size, 40000u);
  EXPECT_EQ(nr->initialized_size, 30000u);
  EXPECT_EQ(nr->compression_unit, 0);
  EXPECT_EQ(nr->mapping_pairs_offset, 72);

  // A later piece starts at its first run's VCN.
  Runs piece{{7, 100, 4}};
  auto later = view(*build_non_resident(0x80, "", 0, piece, {})).non_resident();
  EXPECT_EQ(later->lowest_vcn, 100u);
  EXPECT_EQ(later->highest_vcn, 103u);
  EXPECT_EQ(later->runs, piece);
}

TEST(BuildNonResident, FailsAsEncodeDoes) {
  // The first run ends before VCN 4 but the second begins at 5. The mapping pairs have no place
  // for a starting VCN, so a gap cannot be encoded and must be refused.
  Runs gap{{1, 0, 4}, {9, 5, 1}};
  expect_corrupt(build_non_resident(0x80, "", 0, gap, {}).error(), runlist::kRunlist);
}

TEST(BuildNonResident, LengthIsTheBuiltAttributesWithoutBuildingIt) {
  // These runs need wide fields: 2^30 clusters take four length bytes, and LCN 2^39 takes six
  // because the fifth byte's top bit would make it negative. The step back to LCN 3 is a large
  // negative difference.
  const Runs wide{{int64_t(1) << 39, 0, uint64_t(1) << 30}, {3, uint64_t(1) << 30, 1}};
  // The length function is given a count of name units instead of the name, so units must agree
  // with name in each row.
  const struct {
    const char* name;
    size_t units;
    Runs runs;
  } cases[] = {{"", 0, {}}, {"", 0, kRuns}, {"$I30", 4, kRuns}, {"x", 1, wide}, {"stream", 6, {{7, 100, 4}}}};
  for (const auto& c : cases) {
    const auto built = build_non_resident(0x80, c.name, 0, c.runs, {});
    ASSERT_TRUE(built) << c.name;
    EXPECT_EQ(non_resident_length(c.units, c.runs), built->size()) << c.name;
  }
  // The length function refuses the same gap as the builder, so a caller that sizes first gets the
  // error before building.
  expect_corrupt(non_resident_length(0, Runs{{1, 0, 4}, {9, 5, 1}}).error(), runlist::kRunlist);
}

TEST(NonResident, ChecksHeaderInOrder) {
  auto good = data_attribute();
  // The two rules under test are that the initialized size does not exceed the data size, and that
  // the data size stays below 2^63.
  auto sizes = [&](uint64_t data, uint64_t initialized) {
    auto b = good;
    store_u64(b.data() + kDataSizeOffset, data);
    store_u64(b.data() + kInitializedSizeOffset, initialized);
    return b;
  };
  auto mapping_pairs_at = [&](uint16_t offset, std::vector<uint8_t> b) {
    store_u16(b.data() + kMappingPairsOffsetOffset, offset);
    return b;
  };
  auto bad_runs = good;
  // The low half of a run's first byte counts its length bytes. Nine is more than a 64-bit length
  // can have.
  bad_runs[load_u16(good.data() + kMappingPairsOffsetOffset)] = 0x09;

  // The cases separate two messages: an offset below 64 or past the end is a bad offset, while an
  // offset exactly at the end is in range but leaves no byte to decode, which is a runlist error.
  struct Case { const char* what; std::vector<uint8_t> bytes; const char* message; };
  const Case cases[] = {
      {"resident", *build_resident(0x80, "", {}, 0, false), kExpectedNonResident},
      {"too short for the offset", std::vector<uint8_t>(good.begin(), good.begin() + 32), bytes::kFieldOutOfBounds},
      {"offset past end", mapping_pairs_at(uint16_t(good.size() + 1), good), kMappingPairsOffset},
      // Below 64 the header's own fields would be decoded as runs: here the
      // initialized size 0x0511 reads as one run of 5 clusters at LCN 0.
      {"offset inside header", mapping_pairs_at(56, sizes(40000, 0x0511)), kMappingPairsOffset},
      {"offset 0", mapping_pairs_at(0, good), kMappingPairsOffset},
      {"offset at end", mapping_pairs_at(uint16_t(good.size()), good), runlist::kRunlist},
      {"bad runs", bad_runs, runlist::kRunlist},
      {"initialized above data", sizes(100, 101), kAttributeSizes},
      {"data size 2^63", sizes(uint64_t(1) << 63, 0), kAttributeSizes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_corrupt(view(c.bytes).non_resident().error(), c.message);
  }
  // The limits themselves are valid: initialized equal to data, and a data size of 2^63 - 1.
  EXPECT_TRUE(view(sizes(100, 100)).non_resident());
  EXPECT_TRUE(view(sizes((uint64_t(1) << 63) - 1, 0)).non_resident());
}

TEST(WithResidentValue, KeepsHeaderAndReplacesValue) {
  auto b = *build_resident(0x30, "ab", std::vector<uint8_t>(3, 9), 4, true);
  // The builder writes flags 0, so a nonzero value is needed to show that the header is carried
  // over and not built afresh.
  store_u16(b.data() + kFlagsOffset, 0x0001);
  const std::vector<uint8_t> value(13, 0x5A);
  auto out = view(b).with_resident_value(value);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 48u);  // value at 32, 13 bytes, padded
  Attribute a = view(*out);
  EXPECT_TRUE(a.name_is("ab"));
  EXPECT_EQ(a.flags, 0x0001);
  EXPECT_EQ(a.id, 4);
  EXPECT_EQ((*out)[kIndexedFlagOffset], 1);
  EXPECT_EQ(load_u32(out->data() + kLengthOffset), 48u);
  auto v = *a.resident_value();
  EXPECT_EQ(std::vector<uint8_t>(v.begin(), v.end()), value);
  // An empty value is allowed and leaves a resident attribute of size 0.
  EXPECT_EQ(*view(*view(b).with_resident_value({})).data_size(), 0u);
}

TEST(WithResidentValue, RejectsBadHeaders) {
  auto good = *build_resident(0x80, "", std::vector<uint8_t>(8, 1), 0, false);
  auto past = good;
  // The attribute is 32 bytes long, so 33 is past its end. Replacing the value reports a bad value
  // offset here, where reading it reports a field out of bounds.
  store_u16(past.data() + kValueOffsetOffset, 33);
  // A value offset inside the fixed header would have the new length written
  // over the value (or past a short buffer).
  auto inside = good;
  store_u16(inside.data() + kValueOffsetOffset, 8);

  expect_corrupt(view(data_attribute()).with_resident_value({}).error(), kExpectedResident);
  // With 21 bytes the two-byte value offset at 20 has lost its second half.
  expect_corrupt(view(std::vector<uint8_t>(good.begin(), good.begin() + 21)).with_resident_value({}).error(),
                 bytes::kFieldOutOfBounds);
  expect_corrupt(view(past).with_resident_value({}).error(), kAttributeValueOffset);
  expect_corrupt(view(inside).with_resident_value({}).error(), kAttributeValueOffset);
}

TEST(ToNonResident, KeepsIdentityOfPlainAttribute) {
  // Flag 0x4000 is neither the compression nor the sparse bit, so the result keeps the 64-byte
  // header and has no compressed size.
  auto b = resident_with_flags(0x4000, "stream");
  // The sizes come from the caller: the value held 3 bytes, and that figure is passed as both data
  // and initialized size.
  auto out = view(b).to_non_resident(kRuns, {40960, 3, 3});
  ASSERT_TRUE(out) << out.error().text();
  Attribute a = view(*out);
  EXPECT_TRUE(a.is_non_resident);
  EXPECT_TRUE(a.name_is("stream"));
  EXPECT_EQ(a.flags, 0x4000);
  EXPECT_EQ(a.id, 5);
  EXPECT_EQ(load_u16(out->data() + kNameOffsetOffset), 64);
  auto nr = *a.non_resident();
  EXPECT_EQ(nr.runs, kRuns);
  EXPECT_EQ(nr.data_size, 3u);
  EXPECT_FALSE(nr.compressed_size);
  EXPECT_EQ(nr.compression_unit, 0);
}

// Compressed and sparse attributes carry the compressed size at 64, so their
// header is 72 bytes; it counts the bytes of mapped clusters.
TEST(ToNonResident, CompressedAndSparseGetTheLongHeader) {
  struct Case { uint16_t flags; uint8_t unit; };
  // The compression unit follows the compression flag. Sparse alone gives 0, and sparse with
  // compression gives the default unit.
  for (Case c : {Case{0x0001, kDefaultCompressionUnit}, Case{0x8000, 0}, Case{0x8001, kDefaultCompressionUnit}}) {
    SCOPED_TRACE(c.flags);
    for (std::string_view name : {"", "n"}) {
      // No cluster size is passed in. It follows from the allocated size over the clusters
      // covered, 40 * 1024 / 40 = 1024, and 24 mapped clusters then make 24 * 1024 compressed
      // bytes.
      auto out = *view(resident_with_flags(c.flags, name)).to_non_resident(kRuns, {40 * 1024, 3, 3});
      Attribute a = view(out);
      EXPECT_EQ(load_u16(out.data() + kNameOffsetOffset), 72);
      // The one-unit name ends at 74, and the mapping pairs start at the next multiple of 8.
      EXPECT_EQ(load_u16(out.data() + kMappingPairsOffsetOffset), name.empty() ? 72 : 80);
      EXPECT_TRUE(a.name_is(name));
      auto nr = *a.non_resident();
      EXPECT_EQ(nr.runs, kRuns);
      EXPECT_EQ(nr.compressed_size, std::optional<uint64_t>(24 * 1024));  // 24 of 40 clusters mapped
      EXPECT_EQ(nr.compression_unit, c.unit);
    }
  }
}

TEST(WithRuns, KeepsHeaderAndReplacesRunsAndSizes) {
  auto b = *build_non_resident(0x80, "x", 6, kRuns, {40960, 40000, 40000});
  b[kCompressionUnitOffset] = 0;
  store_u16(b.data() + kFlagsOffset, 0x4000);
  Runs grown = kRuns;
  grown.push_back({500, 40, 300});  // 300 needs two length bytes
  // The runs cover 340 clusters while the allocated size says 348 * 1024. For a header without a
  // compressed size the figures are stored as given, not checked against the runs.
  auto out = view(b).with_runs(grown, {348 * 1024, 340000, 1});
  ASSERT_TRUE(out) << out.error().text();
  // The expected header is the old one with the rewritten fields copied in from the result: 4
  // bytes for the length and 8 each for the highest VCN and the three sizes. What remains to be
  // compared is that no other byte of the 64 changed.
  EXPECT_EQ(std::vector<uint8_t>(out->begin(), out->begin() + 64),
            [&] {
              auto h = std::vector<uint8_t>(b.begin(), b.begin() + 64);
              for (size_t i : {kLengthOffset, kHighestVcnOffset, kAllocatedSizeOffset, kDataSizeOffset,
                               kInitializedSizeOffset})
                std::memcpy(h.data() + i, out->data() + i, i == kLengthOffset ? 4 : 8);
              return h;
            }());
  Attribute a = view(*out);
  EXPECT_EQ(a.flags, 0x4000);
  EXPECT_EQ(a.id, 6);
  EXPECT_TRUE(a.name_is("x"));
  auto nr = *a.non_resident();
  EXPECT_EQ(nr.runs, grown);
  EXPECT_EQ(nr.highest_vcn, 339u);
  EXPECT_EQ(nr.allocated_size, 348u * 1024);
  EXPECT_EQ(nr.data_size, 340000u);
  EXPECT_EQ(nr.initialized_size, 1u);

  // Removing the runs wraps the highest VCN to all ones, just as building with none does.
  auto emptied = *view(*out).with_runs({}, {});
  EXPECT_TRUE(view(emptied).non_resident()->runs.empty());
  EXPECT_EQ(view(emptied).non_resident()->highest_vcn, ~uint64_t(0));
}

TEST(WithRuns, RewritesTheCompressedSize) {
  auto sparse = *view(resident_with_flags(0x8000, "n")).to_non_resident(kRuns, {40 * 1024, 3, 3});
  ASSERT_EQ(view(sparse).non_resident()->compressed_size, std::optional<uint64_t>(24 * 1024));

  // Derived from the runs: 24 + 100 of 140 clusters mapped.
  Runs grown = kRuns;
  // The runs now cover 140 clusters, 124 of them mapped. 140 * 1024 allocated bytes again give
  // 1024 per cluster, hence 124 * 1024.
  grown.push_back({1000, 40, 100});
  auto out = *view(sparse).with_runs(grown, {140 * 1024, 5, 5});
  EXPECT_EQ(load_u16(out.data() + kMappingPairsOffsetOffset), 80);
  auto nr = *view(out).non_resident();
  EXPECT_EQ(nr.runs, grown);
  EXPECT_EQ(nr.compressed_size, std::optional<uint64_t>(124 * 1024));

  // A piece of a split attribute gets the caller's figure.
  auto piece = *view(sparse).with_runs(kRuns, {1 << 20, 5, 5, 777 * 4096});
  EXPECT_EQ(view(piece).non_resident()->compressed_size, std::optional<uint64_t>(777 * 4096));

  // With no clusters there is no cluster size to derive, and the compressed size must come out as
  // 0.
  EXPECT_EQ(view(*view(sparse).with_runs({}, {})).non_resident()->compressed_size,
            std::optional<uint64_t>(0));
}

TEST(WithRuns, LeavesAShortFormHeaderShort) {
  // An extent that keeps the sparse flag in a 64-byte header has no field to
  // rewrite: offset 64 holds the mapping pairs.
  auto b = data_attribute();
  // The flag alone does not decide the header form. Writing a compressed size at 64 would
  // overwrite the first runs and leave the runlist unreadable.
  store_u16(b.data() + kFlagsOffset, kFlagSparse);
  Attribute a = view(b);
  EXPECT_FALSE(a.non_resident()->compressed_size);
  auto out = *a.with_runs(kRuns, {40960, 1, 1});
  EXPECT_EQ(view(out).non_resident()->runs, kRuns);
  EXPECT_EQ(load_u16(out.data() + kMappingPairsOffsetOffset), 64);
}

TEST(WithRuns, RejectsBadHeaders) {
  auto good = data_attribute();
  // Moves just the mapping pairs offset: 63 lies inside the fixed header, and the size plus 8 lies
  // past the end. The 33-byte case holds one of that field's two bytes.
  auto at = [&](uint16_t offset) {
    auto b = good;
    store_u16(b.data() + kMappingPairsOffsetOffset, offset);
    return b;
  };
  struct Case { std::vector<uint8_t> bytes; const char* message; };
  const Case cases[] = {
      {*build_resident(0x80, "", {}, 0, false), kExpectedNonResident},
      {std::vector<uint8_t>(good.begin(), good.begin() + 33), bytes::kFieldOutOfBounds},
      {at(63), kMappingPairsOffset},
      {at(uint16_t(good.size() + 8)), kMappingPairsOffset},
  };
  for (const auto& c : cases) expect_corrupt(view(c.bytes).with_runs(kRuns, {}).error(), c.message);
  // A good header does not excuse bad runs; the encoder's error is passed on unchanged.
  Runs gap{{1, 0, 4}, {9, 5, 1}};
  expect_corrupt(view(good).with_runs(gap, {}).error(), runlist::kRunlist);
}

TEST(NonResidentBytes, LeavesBufferUnchangedOnFailure) {
  // The fill byte is nonzero so that a stray write shows, even one that stores zeros. The negative
  // LCN makes encoding fail, which has to happen before the buffer is touched, since the caller
  // may still need it.
  std::vector<uint8_t> header(64, 0xEE);
  const auto before = header;
  Runs negative{{-1, 0, 1}};
  expect_corrupt(non_resident_bytes(header, negative, {}).error(), runlist::kRunlist);
  EXPECT_EQ(header, before);
  // A buffer shorter than the 64-byte header must be refused rather than grown to fit.
  std::vector<uint8_t> short_header(40, 0);
  expect_corrupt(non_resident_bytes(short_header, kRuns, {}).error(), bytes::kFieldOutOfBounds);
  EXPECT_EQ(short_header.size(), 40u);
}
