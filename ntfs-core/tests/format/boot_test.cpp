/*
 * Tests how a boot sector is turned into volume geometry and how the one-byte record-size code is
 * decoded. The parser tests start from one valid sector, change a few bytes and parse the result,
 * so an outcome can be traced to the bytes changed. Rejected sectors must report a particular
 * error kind and, for geometry faults, a particular message. The size decoder is also called
 * directly with a code and a cluster size.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "format/boot.h"
#include "base/bytes.h"

using namespace ntfs_core;
using namespace ntfs_core::boot;

namespace {

// A valid boot sector: 512-byte sectors, 8 sectors per cluster, 1 KiB records,
// 4 KiB index blocks, 0x10000 sectors.
std::vector<uint8_t> good_sector() {
  std::vector<uint8_t> b(512, 0);
  std::memcpy(b.data() + 3, "NTFS    ", 8);
  bytes::store_u16(b.data() + 0x0B, 512);
  b[0x0D] = 8;
  // 0x10000 sectors at 8 per cluster give 0x2000 clusters, so both table locations below, 4 and
  // 0x1000, lie inside the volume.
  bytes::store_u64(b.data() + 0x28, 0x10000);
  bytes::store_u64(b.data() + 0x30, 4);
  bytes::store_u64(b.data() + 0x38, 0x1000);
  // Read as a signed byte this is -10, meaning 2^10 = 1024 bytes whatever the cluster size. The
  // positive 1 at 0x44 counts clusters instead, giving 4096 bytes.
  b[0x40] = 0xF6;
  b[0x44] = 1;
  bytes::store_u64(b.data() + 0x48, 0x1122334455667788ull);
  return b;
}

}  // namespace

TEST(BootSector, ParsesGeometry) {
  auto s = BootSector::parse(good_sector());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->bytes_per_sector, 512u);
  EXPECT_EQ(s->sectors_per_cluster, 8u);
  EXPECT_EQ(s->cluster_size, 4096u);
  EXPECT_EQ(s->record_size, 1024u);
  EXPECT_EQ(s->index_block_size, 4096u);
  EXPECT_EQ(s->total_sectors, 0x10000u);
  EXPECT_EQ(s->mft_lcn, 4u);
  EXPECT_EQ(s->mftmirr_lcn, 0x1000u);
  EXPECT_EQ(s->serial, 0x1122334455667788ull);
}

TEST(BootSector, FirstFailingRuleDecides) {
  struct Case {
    const char* what;
    void (*edit)(std::vector<uint8_t>&);
    BootError::Kind kind;
    const char* message;
  };
  using K = BootError::Kind;
  // The limit rows sit just past an edge. 0xF4 means 2^12 sectors, which at 1024 bytes each makes
  // 4 MiB; (2^53 + 1) * 512 is 512 bytes above 2^62; cluster 0x2000 is the first one past the end.
  // A row with a null message has only its error kind compared.
  const Case cases[] = {
      {"short", [](auto& b) { b.resize(511); }, K::TooShort, nullptr},
      {"oem", [](auto& b) { b[6] = 'X'; }, K::NotNtfs, nullptr},
      {"oem before geometry", [](auto& b) { b[3] = 0; b[0x0D] = 0; }, K::NotNtfs, nullptr},
      {"bps 255", [](auto& b) { bytes::store_u16(b.data() + 0x0B, 255); }, K::Invalid, kBytesPerSector},
      {"bps 8192", [](auto& b) { bytes::store_u16(b.data() + 0x0B, 8192); }, K::Invalid, kBytesPerSector},
      {"bps 768", [](auto& b) { bytes::store_u16(b.data() + 0x0B, 768); }, K::Invalid, kBytesPerSector},
      {"spc 0", [](auto& b) { b[0x0D] = 0; }, K::Invalid, kSectorsPerCluster},
      {"spc 0x81", [](auto& b) { b[0x0D] = 0x81; }, K::Invalid, kSectorsPerCluster},
      {"spc 3", [](auto& b) { b[0x0D] = 3; }, K::Invalid, kSectorsPerCluster},
      {"spc 0xF3", [](auto& b) { b[0x0D] = 0xF3; }, K::Invalid, kSectorsPerCluster},
      {"4 MiB cluster", [](auto& b) { bytes::store_u16(b.data() + 0x0B, 1024); b[0x0D] = 0xF4; },
       K::Invalid, kClusterSize},
      {"no sectors", [](auto& b) { bytes::store_u64(b.data() + 0x28, 0); }, K::Invalid, kTotalSectors},
      {"size wraps", [](auto& b) { bytes::store_u64(b.data() + 0x28, ~0ull); }, K::Invalid, kTotalSectors},
      {"above 2^62", [](auto& b) { bytes::store_u64(b.data() + 0x28, (1ull << 53) + 1); },
       K::Invalid, kTotalSectors},
      {"mft at end", [](auto& b) { bytes::store_u64(b.data() + 0x30, 0x2000); }, K::Invalid, kMftLocation},
      {"mirror at end", [](auto& b) { bytes::store_u64(b.data() + 0x38, 0x2000); }, K::Invalid, kMftLocation},
      {"record 0", [](auto& b) { b[0x40] = 0; }, K::Invalid, kMftRecordSize},
      {"record -32", [](auto& b) { b[0x40] = 0xE0; }, K::Invalid, kMftRecordSize},
      {"index 0", [](auto& b) { b[0x44] = 0; }, K::Invalid, kIndexRecordSize},
  };
  for (const auto& c : cases) {
    // A fresh sector for each row keeps one row's edit from spoiling the next.
    auto b = good_sector();
    c.edit(b);
    auto s = BootSector::parse(b);
    ASSERT_FALSE(s) << c.what;
    EXPECT_EQ(s.error().kind, c.kind) << c.what;
    if (c.message) {
      EXPECT_STREQ(s.error().message, c.message) << c.what;
    }
  }
}

TEST(BootSector, AcceptsLimits) {
  auto b = good_sector();
  b[0x0D] = 0xF4;  // 4096 sectors of 512 bytes: a 2 MiB cluster
  // 65536 sectors at 4096 per cluster leave just 16 clusters, numbered 0 to 15, so both locations
  // must be moved down from their defaults.
  bytes::store_u64(b.data() + 0x28, 4096 * 16);
  bytes::store_u64(b.data() + 0x30, 15);  // one cluster below the count
  bytes::store_u64(b.data() + 0x38, 1);
  b[0x44] = 0xF4;  // 4 KiB index blocks (one 2 MiB cluster would be too large)
  auto s = BootSector::parse(b);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->cluster_size, 2u * 1024 * 1024);
  b = good_sector();
  // 0x80 is the largest plain count, 128 sectors. The volume then has 512 clusters, and the
  // default mirror at 0x1000 would fall outside it.
  b[0x0D] = 0x80;
  bytes::store_u64(b.data() + 0x38, 1);
  EXPECT_TRUE(BootSector::parse(b));
}

TEST(RecordSize, DecodesBothForms) {
  struct Case { uint8_t code; uint32_t cluster; std::optional<uint32_t> size; };
  const Case cases[] = {
      {0xF6, 4096, 1024}, {0xF7, 4096, 512}, {0xF8, 512, 256}, {0xF7, 512, 512},
      {0x01, 512, 512},   {0x01, 4096, 4096}, {0x00, 4096, std::nullopt}, {0xE0, 4096, std::nullopt},
      {0xF9, 512, std::nullopt},  // 128 bytes: too small
      {0x03, 512, std::nullopt},  // 1536: not a power of two
      {0x01, 2 * 1024 * 1024, std::nullopt},  // 2 MiB: too large
      {0xEC, 4096, 1024 * 1024},
  };
  // The cast prints the code as a number; a uint8_t would be streamed as a character.
  for (const auto& c : cases) EXPECT_EQ(record_size(c.code, c.cluster), c.size) << int(c.code);
}
