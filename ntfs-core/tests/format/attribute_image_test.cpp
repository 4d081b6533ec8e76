// Every attribute of every in-use MFT record of the test volumes made by the
// ntfs-3g tools reads, and rebuilds to the same bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "format/attribute.h"
#include "format/attribute_list.h"
#include "base/bytes.h"
#include "image.h"
#include "format/runlist.h"

using namespace ntfs_core;
using namespace ntfs_core::attribute;
using ntfs_test::MftReader;

namespace {

struct Tally {
  uint64_t records = 0, resident = 0, non_resident = 0, runs = 0, with_compressed_size = 0,
           attribute_lists = 0, list_entries = 0;
};

std::string where(uint64_t record, const Attribute& a) {
  char head[80];
  std::snprintf(head, sizeof head, "record %llu attribute type 0x%X id %u name '",
                (unsigned long long)record, a.type_code, unsigned(a.id));
  return head + a.name() + "'";
}

// A rebuilt attribute equals the original up to `content` bytes (the end of
// its value or mapping pairs); the padding after it, which the ntfs-3g tools
// leave unzeroed, is all zero in the rebuilt one.
void expect_same_attribute(std::span<const uint8_t> rebuilt, std::span<const uint8_t> original,
                           size_t content) {
  ASSERT_EQ(rebuilt.size(), original.size());
  ASSERT_LE(content, original.size());
  EXPECT_TRUE(std::equal(rebuilt.begin(), rebuilt.begin() + content, original.begin()));
  EXPECT_TRUE(std::all_of(rebuilt.begin() + content, rebuilt.end(), [](uint8_t b) { return b == 0; }));
}

void check_resident(const Attribute& a, Tally& t) {
  auto value = a.resident_value();
  ASSERT_TRUE(value) << value.error().text();
  auto range = *a.resident_range();
  EXPECT_EQ(range.second - range.first, value->size());
  EXPECT_EQ(*a.data_size(), value->size());
  auto rebuilt = a.with_resident_value(*value);
  ASSERT_TRUE(rebuilt) << rebuilt.error().text();
  expect_same_attribute(*rebuilt, a.bytes, range.second - a.offset);
  ++t.resident;
}

void check_non_resident(const Attribute& a, uint64_t cluster_size, bool split, Tally& t) {
  auto nr = a.non_resident();
  ASSERT_TRUE(nr) << nr.error().text();
  const auto& runs = nr->runs;
  EXPECT_EQ(nr->highest_vcn, nr->lowest_vcn + runlist::total_clusters(runs) - 1);

  // The mapping pairs re-encode to the same bytes, end byte included.
  auto pairs = runlist::encode(runs);
  ASSERT_TRUE(pairs) << pairs.error().text();
  auto original = std::span(a.bytes).subspan(nr->mapping_pairs_offset);
  ASSERT_LE(pairs->size(), original.size());
  EXPECT_EQ(*pairs, std::vector<uint8_t>(original.begin(), original.begin() + pairs->size()));

  // The whole attribute rebuilds from its decoded header.
  Sizes sizes{nr->allocated_size, nr->data_size, nr->initialized_size, nr->compressed_size};
  auto rebuilt = a.with_runs(runs, sizes);
  ASSERT_TRUE(rebuilt) << rebuilt.error().text();
  expect_same_attribute(*rebuilt, a.bytes, nr->mapping_pairs_offset + pairs->size());

  bool compressed_or_sparse = a.flags & (kFlagCompressionMask | kFlagSparse);
  if (nr->lowest_vcn == 0) {
    EXPECT_EQ(nr->compressed_size.has_value(), compressed_or_sparse);
  }
  if (nr->compressed_size) {
    ++t.with_compressed_size;
    if (!split) {
      // The compressed size counts the bytes of mapped clusters, which is also
      // what the builders derive when given none.
      EXPECT_EQ(*nr->compressed_size, runlist::allocated_clusters(runs) * cluster_size);
      Sizes derived{nr->allocated_size, nr->data_size, nr->initialized_size};
      EXPECT_EQ(*a.with_runs(runs, derived), *rebuilt);
    }
  }
  ++t.non_resident;
  t.runs += runs.size();
}

void check_attribute_list(const MftReader& mft, const Attribute& a, Tally& t) {
  auto value = mft.value(a);
  ASSERT_TRUE(value) << value.error().text();
  auto entries = parse_attribute_list(*value);
  ASSERT_TRUE(entries) << entries.error().text();
  EXPECT_FALSE(entries->empty());
  // Each entry names an attribute that its record holds: same type, id and
  // name, and for a non-resident piece the same first VCN.
  for (const auto& e : *entries) {
    auto rec = mft.record(e.record());
    ASSERT_TRUE(rec) << "entry record " << e.record() << ": " << rec.error().text();
    bool found = false;
    auto it = rec->attributes();
    while (auto next = it.next()) {
      ASSERT_TRUE(*next) << next->error().text();
      const Attribute& held = **next;
      if (held.type_code != e.type_code || held.id != e.id) continue;
      found = true;
      EXPECT_EQ(held.name(), bytes::utf16_to_utf8(e.name));
      EXPECT_TRUE(e.name_is(held.name()));
      if (held.is_non_resident) {
        EXPECT_EQ(held.non_resident()->lowest_vcn, e.start_vcn);
      }
    }
    EXPECT_TRUE(found) << "record " << e.record() << " type " << e.type_code << " id " << e.id;
  }
  ++t.attribute_lists;
  t.list_entries += entries->size();
}

Tally walk(const MftReader& mft) {
  Tally t;
  for (uint64_t n = 0; n < mft.record_count(); ++n) {
    auto raw = mft.raw_record(n);
    EXPECT_TRUE(raw) << "record " << n << ": " << raw.error().text();
    if (!raw || std::memcmp(raw->data(), "FILE", 4) != 0) continue;  // never used
    auto rec = record::FileRecord::parse(std::move(*raw), n);
    EXPECT_TRUE(rec) << "record " << n << ": " << rec.error().text();
    if (!rec || !rec->is_in_use()) continue;
    ++t.records;
    auto has_list = rec->find(kTypeAttributeList, "");
    bool split = has_list && *has_list;
    auto it = rec->attributes();
    while (auto next = it.next()) {
      EXPECT_TRUE(*next) << "record " << n << ": " << next->error().text();
      if (!*next) break;
      const Attribute& a = **next;
      SCOPED_TRACE(where(n, a));
      // An extension record's piece belongs to a split attribute too.
      bool piece_of_split = split || rec->base_record() != 0;
      if (a.is_non_resident) {
        check_non_resident(a, mft.boot().cluster_size, piece_of_split, t);
      } else {
        check_resident(a, t);
      }
      if (a.type_code == kTypeAttributeList) check_attribute_list(mft, a, t);
    }
  }
  return t;
}

class AttributeImage : public testing::TestWithParam<std::string> {};

// Every unpacked image, and always the two whose contents the test expects
// (skipped while they are not built).
std::vector<std::string> volumes() {
  std::vector<std::string> names = ntfs_test::fixture_names();
  for (const char* required : {"populated", "mft-attrlist"})
    if (std::find(names.begin(), names.end(), required) == names.end()) names.push_back(required);
  return names;
}

}  // namespace

TEST_P(AttributeImage, EveryAttributeReadsAndRebuilds) {
  auto image = ntfs_test::load_image(GetParam());
  if (!image) NTFS_FIXTURE_MISSING(ntfs_test::image_path(GetParam()));
  auto mft = MftReader::open(*image);
  ASSERT_TRUE(mft) << mft.error().text();
  Tally t = walk(*mft);
  // Every volume has at least the 16 system records, $MFT's data among them.
  EXPECT_GE(t.records, 16u);
  EXPECT_GE(t.non_resident, 1u);
  RecordProperty("records", std::to_string(t.records));
  std::printf("%s: %llu records, %llu resident, %llu non-resident (%llu runs, %llu with compressed size), "
              "%llu attribute lists (%llu entries)\n",
              GetParam().c_str(), (unsigned long long)t.records, (unsigned long long)t.resident,
              (unsigned long long)t.non_resident, (unsigned long long)t.runs,
              (unsigned long long)t.with_compressed_size, (unsigned long long)t.attribute_lists,
              (unsigned long long)t.list_entries);
  if (GetParam() == "populated") {
    EXPECT_GT(t.with_compressed_size, 0u);  // its sparse and compressed files
  }
  if (GetParam() == "mft-attrlist") {
    EXPECT_GT(t.attribute_lists, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Volumes, AttributeImage,
                         testing::ValuesIn(volumes()),
                         [](const auto& info) {
                           std::string s = info.param;
                           for (char& c : s)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return s;
                         });
