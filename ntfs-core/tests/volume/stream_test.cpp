// Streams: every file and named stream of the fixture volumes against its
// manifest, and hand-built streams for run arithmetic, compression units,
// chunk tables, attribute lists and the choice of a file's data stream.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "format/attribute_list.h"
#include "codec_writers.h"
#include "fixture.h"
#include "codec/lznt1.h"
#include "memory_device.h"
#include "synthetic_volume.h"
#include "volume/core/mount.h"
#include "volume/read/stream.h"
#include "format/system_compression.h"
#include "volume/core/volume.h"
#include "volume_access.h"
#include "codec/xpress.h"

namespace {

using namespace ntfs_core;
using volume::Stream;
using volume::Volume;
using runlist::Run;
using volume::RunList;

// Lab's volume has one 512-byte sector per cluster, so a cluster number times 512 is the byte
// offset into the image. The tests rely on this when they place data with put and then map the
// same cluster in a run.
constexpr uint64_t kCluster = 512;
// A compression unit is 16 clusters, here 8192 bytes. Streams built with unit 4 match it, since
// the field is the power of two: 2^4 = 16.
constexpr uint64_t kUnit = 16 * kCluster;
constexpr uint32_t kRecordSize = 1024;
constexpr uint64_t kMftLcn = 16;
// 32 records of 1024 bytes take 64 clusters, so the table covers clusters 16 to 79. Stream data
// placed by the tests has to stay out of that range, or it would overwrite records.
constexpr uint64_t kMftRecords = 32;
constexpr uint64_t kBaseRecord = 20;

using ntfs_test::is_error;

// The VCN is given by hand rather than counted up from the runs before it, so a test can build
// gaps, overlaps and late starts as easily as sound run lists.
Run mapped(int64_t lcn, uint64_t vcn, uint64_t length) { return Run{lcn, vcn, length}; }
Run sparse(uint64_t vcn, uint64_t length) { return Run{std::nullopt, vcn, length}; }

// A linear congruential generator on wrapping 32-bit arithmetic: the same size and seed give the
// same bytes, so a test may call it again instead of keeping a copy. The output is taken from bits
// 16 to 23 because the lowest bits of such a generator repeat after a short period. Seed 0 still
// works, as the state then starts at 1.
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = uint8_t(x >> 16);
  }
  return v;
}

// Takes the sizes as they are given and does not compare them with the runs, so a test can claim
// more data than the runs map. Only the allocated size is derived from the runs.
Stream plain(RunList runs, uint64_t data_size, uint64_t initialized, uint16_t flags = 0,
             uint8_t unit = 0) {
  Stream s;
  Stream::NonResident nr;
  nr.runs = std::move(runs);
  nr.data_size = data_size;
  nr.initialized_size = initialized;
  nr.allocated_size = runlist::total_clusters(nr.runs) * kCluster;
  nr.compression_unit = unit;
  s.form = std::move(nr);
  s.flags = flags;
  return s;
}

Stream resident(std::vector<uint8_t> value, uint16_t flags = 0) {
  Stream s;
  s.form = Stream::Resident{std::move(value)};
  s.flags = flags;
  return s;
}

// A small volume in memory: 512-byte clusters, 1 KiB records, $MFT at
// cluster 16 holding 32 records.
struct Lab {
  // Declared before the volume made over it, so it is constructed first and destroyed last.
  ntfs_test::MemoryDevice device;
  std::unique_ptr<Volume> v;

  // The image starts as zeros and no boot sector is written to it. The geometry goes to the volume
  // as a filled-in struct, so nothing has to be parsed before a test can read.
  explicit Lab(uint64_t clusters = 2048) : device(std::vector<uint8_t>(clusters * kCluster)) {
    boot::BootSector b;
    b.bytes_per_sector = 512;
    b.sectors_per_cluster = 1;
    b.cluster_size = kCluster;
    b.total_sectors = clusters;
    b.record_size = kRecordSize;
    b.index_block_size = 4096;
    b.mft_lcn = kMftLcn;
    b.mftmirr_lcn = 8;
    v = volume::VolumeAccess::make(device, b);
    // Gives the volume its $MFT runs directly, as the image holds no record 0 to learn them from.
    // 32 records of 1024 bytes make 64 clusters, and record n lies at byte 8192 + n x 1024.
    v->replace_mft({volume::RunList{mapped(kMftLcn, 0, kMftRecords * kRecordSize / kCluster)},
                    kMftRecords * kRecordSize});
  }

  // Copies straight into the device's memory, past the volume, so the volume is not told of the
  // change. A test that needs it to notice a write uses write_direct instead. The caller keeps
  // offset plus size within the image.
  void put(uint64_t offset, std::span<const uint8_t> bytes) {
    std::memcpy(device.image().data() + offset, bytes.data(), bytes.size());
  }
  // The record's own number picks its place, so it must be below 32 to land inside the table. The
  // ASSERT leaves only this helper when it fails; the calling test goes on.
  void put_record(const record::FileRecord& r) {
    auto disk = r.to_disk();
    ASSERT_TRUE(disk);
    put(kMftLcn * kCluster + r.number * kRecordSize, *disk);
  }
  // Reads a whole stream, expecting success.
  std::vector<uint8_t> all(const Stream& s) {
    // The buffer has the stream's logical size, so a short count from read_stream shows up as a
    // failed comparison rather than as unread zeros at the end.
    std::vector<uint8_t> out(s.size());
    auto n = v->read_stream(s, 0, out);
    EXPECT_TRUE(n) << n.error().text();
    if (n) {
      EXPECT_EQ(*n, out.size());
    }
    return out;
  }
};

// The 1 passed to create is the sequence number that ref() puts into its references. The two have
// to agree for a list entry to name a record made here.
record::FileRecord make_record(uint64_t number, const std::vector<std::vector<uint8_t>>& attributes) {
  auto r = record::FileRecord::create(kRecordSize, number, 1, false, attributes);
  EXPECT_TRUE(r) << r.error().text();
  return *r;
}

std::vector<uint8_t> non_resident(uint32_t type, std::string_view name, uint16_t id,
                                  const RunList& runs, uint64_t data_size) {
  // The same value serves as data size and initialized size, so streams built here have no tail
  // that reads as zeros. Extents that continue another one pass 0, because in NTFS the sizes count
  // only in the extent that starts at VCN 0.
  attribute::Sizes sizes{runlist::total_clusters(runs) * kCluster, data_size, data_size, {}};
  auto a = attribute::build_non_resident(type, name, id, runs, sizes);
  EXPECT_TRUE(a) << a.error().text();
  return *a;
}

// ---------------------------------------------------------------- sizes

TEST(StreamSize, FormsAndNesting) {
  EXPECT_EQ(resident({1, 2, 3}).size(), 3u);
  EXPECT_EQ(resident({1, 2, 3}).allocated_size(), 0u);
  Stream p = plain({mapped(100, 0, 4)}, 1500, 1000);
  EXPECT_EQ(p.size(), 1500u);
  // Allocation is counted in whole clusters, 4 x 512 = 2048 bytes, and so exceeds the 1500 bytes
  // of data.
  EXPECT_EQ(p.allocated_size(), 4 * kCluster);

  Stream inner;
  inner.form = Stream::SystemCompressed{std::make_shared<const Stream>(p), 9000, 0};
  Stream outer;
  outer.form = Stream::SystemCompressed{std::make_shared<const Stream>(inner), 7000, 0};
  // Size and allocation come from opposite ends of the nesting: the outermost layer states the
  // logical size, 7000 and not 9000 or 1500, while the clusters belong to the innermost stream,
  // which holds the 2048 bytes.
  EXPECT_EQ(outer.size(), 7000u);
  EXPECT_EQ(outer.allocated_size(), 4 * kCluster);
}

// ---------------------------------------------------------------- run walk

TEST(ReadRuns, MappedAndSparsePiecesAndAdjacentRunsInOneRead) {
  Lab lab;
  auto a = pattern(3 * kCluster, 1), b = pattern(2 * kCluster, 2);
  lab.put(300 * kCluster, a);
  lab.put(303 * kCluster, b);  // continues the first run on the device
  RunList runs{mapped(300, 0, 3), mapped(303, 3, 2), sparse(5, 2), mapped(300, 7, 1)};
  // Reading from byte 100 to the end of eight clusters gives 3996 bytes: 1436 left of the first
  // run, 1024 of the second, 1024 zeros for the hole and 512 from the last run. That last run maps
  // cluster 300 again, so its bytes equal the start of the first.
  std::vector<uint8_t> out(8 * kCluster - 100);
  lab.device.reads = 0;
  ASSERT_TRUE(lab.v->read_runs(runs, 100, out));
  EXPECT_EQ(lab.device.reads, 2u);  // runs 1+2 together, then run 4
  std::vector<uint8_t> want(a.begin() + 100, a.end());
  want.insert(want.end(), b.begin(), b.end());
  want.insert(want.end(), 2 * kCluster, 0);
  want.insert(want.end(), a.begin(), a.begin() + kCluster);
  EXPECT_EQ(out, want);
}

TEST(ReadRuns, FailureRows) {
  Lab lab;
  // Ten bytes are enough to cross a boundary: in the first row the read starts at 507 and would
  // end at 517, while the only run ends at 512.
  std::vector<uint8_t> out(10);
  struct Case {
    RunList runs;
    uint64_t offset;
    const char* message;
  } cases[] = {
      {{mapped(300, 0, 1)}, kCluster - 5, volume::kReadPastEndOfRunlist},
      {{mapped(300, 0, 1), mapped(310, 2, 1)}, kCluster, volume::kGapInRunlist},
      {{mapped(300, 4, 1)}, 0, volume::kGapInRunlist},
      // (vcn + length) x cluster size does not fit 64 bits.
      {{mapped(300, 0, 1), mapped(301, 1, UINT64_MAX / 256)}, kCluster, volume::kRunOutsideVolume},
      {{mapped(300, 0, 1), mapped(301, 1, UINT64_MAX)}, kCluster, volume::kRunOutsideVolume},
      // lcn x cluster size does not fit 64 bits, or is negative.
      {{mapped(INT64_MAX / 2, 0, 1)}, 0, volume::kRunOutsideVolume},
      {{mapped(-1, 0, 1)}, 0, volume::kRunOutsideVolume},
  };
  // The second row starts exactly at VCN 1, where no run lies because the next one begins at VCN
  // 2. The fourth row's end is 2^56 clusters, which times 512 is 2^65, and the fifth row's end
  // wraps round to 0 when VCN and length are added. Both have to be caught before the numbers are
  // used as an offset.
  for (const auto& c : cases) {
    auto r = lab.v->read_runs(c.runs, c.offset, out);
    EXPECT_TRUE(is_error(r, ErrorKind::Corrupt, c.message)) << c.message;
  }
  EXPECT_TRUE(lab.v->read_runs({}, 0, std::span<uint8_t>()));  // nothing to read
}

// ---------------------------------------------------------------- plain

TEST(ReadPlain, EndsAndInitializedSize) {
  Lab lab;
  auto data = pattern(20 * kCluster, 3);
  lab.put(400 * kCluster, data);
  // Three different ends matter here: 10240 bytes are mapped, 10000 are data and 4096 are
  // initialized. The bytes from 4096 to 10000 belong to the stream but must read as zeros,
  // whatever the clusters hold.
  Stream s = plain({mapped(400, 0, 20)}, 10000, 4096);

  // Filled with 0xEE so that the zeros found later must have been written by the read and were not
  // there beforehand.
  std::vector<uint8_t> out(10000, 0xEE);
  lab.device.bytes_read = 0;
  auto n = lab.v->read_stream(s, 0, out);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 10000u);
  EXPECT_EQ(lab.device.bytes_read, 4096u);  // nothing past the initialized size
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 4096, data.begin()));
  EXPECT_TRUE(std::all_of(out.begin() + 4096, out.end(), [](uint8_t b) { return b == 0; }));

  std::vector<uint8_t> small(64, 0xEE);
  // At the end or past it a read returns 0 bytes and no error; one that starts before the end is
  // cut short, so 64 bytes asked for at 9990 give 10.
  EXPECT_EQ(*lab.v->read_stream(s, 10000, small), 0u);
  EXPECT_EQ(*lab.v->read_stream(s, 20000, small), 0u);
  EXPECT_EQ(*lab.v->read_stream(s, 9990, small), 10u);
  // Crosses the initialized size: 6 bytes, 4090 to 4095, come from the device and the other 58 are
  // zeros, yet all 64 count as read.
  EXPECT_EQ(*lab.v->read_stream(s, 4090, small), 64u);
  EXPECT_TRUE(std::equal(small.begin(), small.begin() + 6, data.begin() + 4090));
  EXPECT_TRUE(std::all_of(small.begin() + 6, small.end(), [](uint8_t b) { return b == 0; }));
}

TEST(ReadResident, OffsetsAtAndPastTheEnd) {
  Lab lab;
  Stream s = resident({1, 2, 3, 4, 5});
  std::vector<uint8_t> out(3);
  EXPECT_EQ(*lab.v->read_stream(s, 3, out), 2u);
  EXPECT_EQ(out[0], 4);
  EXPECT_EQ(*lab.v->read_stream(s, 5, out), 0u);
  EXPECT_EQ(*lab.v->read_stream(s, 6, out), 0u);
}

TEST(ReadStream, EncryptedStreamsOfEveryFormAreRefused) {
  Lab lab;
  std::vector<uint8_t> out(4);
  // An encrypted $DATA opens; only reading it is refused.
  auto data = *attribute::build_resident(0x80, "", std::vector<uint8_t>(4, 7), 0, false);
  // The flag is set in the finished attribute bytes. Opening has to keep it in the stream, since
  // that is what the later read refuses on; the size stays available, so an encrypted file can
  // still be described.
  ntfs_core::bytes::store_u16(data.data() + attribute::kFlagsOffset, attribute::kFlagEncrypted);
  auto opened = lab.v->open_data(make_record(kBaseRecord, {data}));
  ASSERT_TRUE(opened && *opened);
  EXPECT_EQ((*opened)->size(), 4u);
  EXPECT_TRUE(is_error(lab.v->read_stream(**opened, 0, out), ErrorKind::Unsupported,
                       volume::kEncryptedAttribute));
  // Resident and non-resident forms are each tried with the flag set directly, because a check
  // made for one form only would hand out the other's encrypted bytes as contents.
  EXPECT_TRUE(is_error(lab.v->read_stream(resident({1, 2}, attribute::kFlagEncrypted), 0, out),
                       ErrorKind::Unsupported, volume::kEncryptedAttribute));
  EXPECT_TRUE(is_error(
      lab.v->read_stream(plain({mapped(300, 0, 1)}, 10, 10, attribute::kFlagEncrypted), 0, out),
      ErrorKind::Unsupported, volume::kEncryptedAttribute));
}

// ---------------------------------------------------------------- LZNT1

// Unit data: 4096 bytes of 'A' then "B" repeated 100 times, zeros after.
std::vector<uint8_t> lznt1_unit() {
  // A match at distance 1 copies the byte just written, so one literal and a match of 4095 give
  // 4096 equal bytes, a full LZNT1 chunk. The second chunk holds only 1 + 99 = 100 bytes, and the
  // rest of the unit must come out as zeros.
  std::vector<uint8_t> out = ntfs_test::Lznt1Chunk().literal('A').match(1, 4095).bytes();
  ntfs_test::append(out, ntfs_test::Lznt1Chunk().literal('B').match(1, 99).bytes());
  out.resize(3 * kCluster, 0);  // the 0 header ends the stream
  return out;
}
std::vector<uint8_t> lznt1_plain() {
  std::vector<uint8_t> want(kUnit, 0);
  std::fill(want.begin(), want.begin() + 4096, 'A');
  std::fill(want.begin() + 4096, want.begin() + 4196, 'B');
  return want;
}

TEST(ReadCompressed, StoredCompressedAndSparseUnits) {
  Lab lab;
  auto stored = pattern(kUnit, 4);
  lab.put(500 * kCluster, stored);
  lab.put(600 * kCluster, lznt1_unit());
  // Unit 0 stored (16 clusters), unit 1 three clusters + sparse, unit 2 sparse.
  RunList runs{mapped(500, 0, 16), mapped(600, 16, 3), sparse(19, 13), sparse(32, 16)};
  Stream s = plain(runs, 3 * kUnit, 3 * kUnit, attribute::kFlagCompressed, 4);

  lab.device.reads = 0;
  auto got = lab.all(s);
  EXPECT_EQ(lab.device.reads, 2u);  // each touched unit once
  std::vector<uint8_t> want = stored;
  ntfs_test::append(want, lznt1_plain());
  want.resize(3 * kUnit, 0);
  EXPECT_EQ(got, want);

  // A part inside a compressed unit, and one that crosses units.
  std::vector<uint8_t> part(200);
  // This part takes in every kind of content of the unit: 96 bytes of 'A' up to 4096, the 100
  // bytes of 'B', and 4 of the zeros after them.
  ASSERT_EQ(*lab.v->read_stream(s, kUnit + 4000, part), 200u);
  EXPECT_TRUE(std::equal(part.begin(), part.end(), want.begin() + kUnit + 4000));
  std::vector<uint8_t> across(kUnit);
  // Begins halfway through the stored unit and ends halfway through the compressed one, so each of
  // them adds 4096 bytes.
  ASSERT_EQ(*lab.v->read_stream(s, kUnit / 2, across), kUnit);
  EXPECT_TRUE(std::equal(across.begin(), across.end(), want.begin() + kUnit / 2));
}

TEST(ReadCompressed, InitializedSizeAndEnd) {
  Lab lab;
  lab.put(600 * kCluster, lznt1_unit());
  // The initialized size ends inside the second chunk: of its 100 bytes of 'B' only the first 4
  // count, 4096 to 4099. The zeros then run to the data size at 5000, although the unit decodes to
  // 8192 bytes.
  Stream s = plain({mapped(600, 0, 3), sparse(3, 13)}, 5000, 4100, attribute::kFlagCompressed, 4);
  std::vector<uint8_t> out(kUnit, 0xEE);
  ASSERT_EQ(*lab.v->read_stream(s, 0, out), 5000u);
  auto want = lznt1_plain();
  std::fill(want.begin() + 4100, want.end(), 0);
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 5000, want.begin()));
  EXPECT_EQ(*lab.v->read_stream(s, 5000, out), 0u);
}

// Any bit of the compression mask marks a compressed stream, here as for
// the attribute code: never read as plain data.
TEST(ReadCompressed, AnyCompressionBitMeansCompressed) {
  Lab lab;
  lab.put(600 * kCluster, lznt1_unit());
  for (uint16_t flags : {uint16_t(0x0001), uint16_t(0x0002), uint16_t(0x0081)}) {
    Stream s = plain({mapped(600, 0, 3), sparse(3, 13)}, 4196, 4196, flags, 4);
    std::vector<uint8_t> out(4196);
    // Read as plain data, the buffer would begin with the LZNT1 chunk header instead of 'A', so
    // the comparison tells the two paths apart. The length 4196 ends exactly with the last 'B'.
    ASSERT_EQ(*lab.v->read_stream(s, 0, out), 4196u) << flags;
    EXPECT_TRUE(std::equal(out.begin(), out.end(), lznt1_plain().begin())) << flags;
  }
}

TEST(ReadCompressed, FailureRows) {
  Lab lab;
  lab.put(600 * kCluster, lznt1_unit());
  std::vector<uint8_t> out(kUnit);
  struct Case {
    RunList runs;
    uint8_t unit;
    ErrorKind kind;
    const char* message;
  } cases[] = {
      {{mapped(600, 0, 3), sparse(3, 13)}, 3, ErrorKind::Unsupported, volume::kCompressionUnitSize},
      {{sparse(0, 3), mapped(600, 3, 13)}, 4, ErrorKind::Corrupt, volume::kCompressionUnitLayout},
      {{mapped(600, 0, 3), mapped(700, 4, 12)}, 4, ErrorKind::Corrupt, volume::kGapInRunlist},
      {{mapped(-5, 0, 3), sparse(3, 13)}, 4, ErrorKind::Corrupt, volume::kRunOutsideVolume},
      // Not an LZNT1 stream: a chunk whose size runs past the data.
      {{mapped(8, 0, 2), sparse(2, 14)}, 4, ErrorKind::Corrupt, lznt1::kLznt1Stream},
  };
  // The header reads 0xBFFF, whose low 12 bits announce a chunk of 0xFFF + 3 = 4098 bytes, while
  // two clusters hold 1024. Cluster 8 lies below the $MFT at cluster 16, so no record is
  // overwritten.
  lab.put(8 * kCluster, std::vector<uint8_t>{0xFF, 0xBF});
  for (const auto& c : cases) {
    Stream s = plain(c.runs, kUnit, kUnit, attribute::kFlagCompressed, c.unit);
    EXPECT_TRUE(is_error(lab.v->read_stream(s, 0, out), c.kind, c.message)) << c.message;
  }
}

// ---------------------------------------------------------------- system compression

// An inner stream (resident) for a WOF file of `size` bytes: the chunk table
// with `entry` bytes per entry, then each chunk's stored bytes.
Stream wof(uint64_t size, uint8_t algorithm, const std::vector<std::vector<uint8_t>>& chunks,
           unsigned entry = 4) {
  std::vector<uint8_t> table, data;
  for (size_t k = 0; k < chunks.size(); ++k) {
    // The first chunk has no entry, as it always starts right after the table, so n chunks need n
    // - 1 entries. Each entry is the number of data bytes gathered before its chunk,
    // little-endian: stored chunks of 100, 4096 and 50 bytes give the entries 100 and 4196.
    if (k > 0) {
      for (unsigned i = 0; i < entry; ++i) table.push_back(uint8_t(uint64_t(data.size()) >> (8 * i)));
    }
    ntfs_test::append(data, chunks[k]);
  }
  ntfs_test::append(table, data);
  Stream s;
  // The inner stream is resident, so these tests put nothing on the device, and its length marks
  // where the last chunk ends.
  s.form = Stream::SystemCompressed{std::make_shared<const Stream>(resident(table)), size, algorithm};
  return s;
}

// An XPRESS chunk of `n` bytes: literals of a 9-bit code and long matches.
std::pair<std::vector<uint8_t>, std::vector<uint8_t>> xpress_chunk(size_t n) {
  // Returns the packed bytes and what they decode to. n must be at least 40, the number of
  // literals, and must not leave a last match of 1 or 2 bytes, which XPRESS cannot express. For
  // 1000 the matches are 300, 300, 300 and 60.
  ntfs_test::XpressWriter w(ntfs_test::XpressWriter::flat9());
  std::vector<uint8_t> plain;
  for (int i = 0; i < 40; ++i) {
    w.literal(uint8_t('a' + i % 26));
    plain.push_back(uint8_t('a' + i % 26));
  }
  while (plain.size() < n) {
    const size_t len = std::min<size_t>(n - plain.size(), 300);
    w.copy(40, uint32_t(len));
    // Copied byte by byte because a match longer than its distance of 40 reads bytes that it has
    // itself just produced; a block copy would not repeat the pattern.
    for (size_t i = 0; i < len; ++i) {
      const uint8_t b = plain[plain.size() - 40];
      plain.push_back(b);
    }
  }
  return {w.bytes(), plain};
}

TEST(ReadSystemCompressed, OneStoredChunkHasAnEmptyTable) {
  Lab lab;
  auto raw = pattern(4096, 5);
  // With a single chunk the table has no entries and the inner stream is the chunk itself. Its
  // stored length equals the uncompressed length, which marks it as not compressed.
  Stream s = wof(4096, 0, {raw});
  EXPECT_EQ(lab.all(s), raw);
  std::vector<uint8_t> out(10);
  ASSERT_EQ(*lab.v->read_stream(s, 4090, out), 6u);
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 6, raw.begin() + 4090));
}

TEST(ReadSystemCompressed, MixedChunksAndPartialReads) {
  Lab lab;
  // Algorithm 1 is missing from the list because it is LZX and needs another encoder; LzxChunks
  // covers it.
  for (uint8_t algorithm : {0, 2, 3}) {
    const size_t c = reparse::wof_chunk_size(algorithm);
    auto [packed, unpacked] = xpress_chunk(c);
    auto raw = pattern(c, algorithm);
    auto [tail_packed, tail] = xpress_chunk(1000);
    // The middle chunk has exactly the chunk size and is therefore taken as stored, between two
    // that are decoded. The last one must decode to the 1000 bytes that remain and not to a full
    // chunk.
    Stream s = wof(2 * c + 1000, algorithm, {packed, raw, tail_packed});
    std::vector<uint8_t> want = unpacked;
    ntfs_test::append(want, raw);
    ntfs_test::append(want, tail);
    EXPECT_EQ(lab.all(s), want);
    // Starting inside chunk 0 and ending inside chunk 2.
    std::vector<uint8_t> out(c + 900);
    // The c + 900 bytes are made up of the last 50 of chunk 0, all of chunk 1 and the first 850 of
    // chunk 2.
    ASSERT_EQ(*lab.v->read_stream(s, c - 50, out), out.size());
    EXPECT_TRUE(std::equal(out.begin(), out.end(), want.begin() + c - 50));
  }
}

TEST(ReadSystemCompressed, LzxChunks) {
  Lab lab;
  // 32 KiB of a 7-byte period: seven literals, one match at offset 7 (slot 6,
  // extra bits 1), then matches that repeat it (slot 0).
  std::vector<uint8_t> first(32768);
  for (size_t i = 0; i < first.size(); ++i) first[i] = uint8_t('0' + i % 7);
  ntfs_test::LzxWriter w;
  w.header(1, 32768).trees();
  w.literals(std::vector<uint8_t>(first.begin(), first.begin() + 7));
  size_t at = 7;
  // After the seven literals 32761 bytes remain: 127 matches of 257 and a last one of 122.
  for (bool repeat = false; at < first.size(); repeat = true) {
    const unsigned length = unsigned(std::min<size_t>(257, first.size() - at));
    w.match(repeat ? 0 : 6, length);
    // LZX codes the offset 7 as 7 + 2 = 9; slot 6 starts at 8 and has two extra bits, which hold
    // the remaining 1. Slot 0 repeats the latest offset and has no extra bits, so writing them
    // there would shift all that follows.
    if (!repeat) w.bits.put(1, 2);
    at += length;
  }
  auto packed = w.bits.bytes();
  // A chunk stored in as many bytes as it decodes to would be taken as uncompressed, so the packed
  // form has to be shorter for the LZX decoder to be reached.
  ASSERT_LT(packed.size(), first.size());
  auto second = pattern(100, 11);  // stored as it is
  Stream s = wof(32768 + 100, 1, {packed, second});
  std::vector<uint8_t> want = first;
  ntfs_test::append(want, second);
  EXPECT_EQ(lab.all(s), want);
  std::vector<uint8_t> out(150);
  // Joins the last 68 bytes of the LZX chunk to the first 82 of the stored one.
  ASSERT_EQ(*lab.v->read_stream(s, 32700, out), 150u);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), want.begin() + 32700));
}

TEST(ReadSystemCompressed, FiveGibibytesUseEightByteEntries) {
  Lab lab;
  const uint64_t size = uint64_t(5) << 30;
  // 5 GiB in chunks of 4096 bytes makes 1310720 chunks, so the table has 1310719 entries and takes
  // about 10 MiB at 8 bytes each. Offsets above 4 GiB do not fit 4 bytes, which is why the entry
  // width follows from the logical size.
  const uint64_t chunks = size / 4096;
  // Entries all 0 except the last, which puts the final chunk right after the
  // table; with 4-byte entries the table would be half as long.
  std::vector<uint8_t> inner((chunks - 1) * 8, 0);
  auto last = pattern(4096, 6);
  ntfs_test::append(inner, last);
  Stream s;
  s.form = Stream::SystemCompressed{std::make_shared<const Stream>(resident(inner)), size, 0};
  std::vector<uint8_t> out(4096);
  // Only the last chunk is read, so the entries of the others do not matter. Its 4096 stored bytes
  // run to the end of the inner stream and equal its uncompressed size. If the table were taken to
  // be half as long, the chunk would be looked for among the zeros of the entries.
  ASSERT_EQ(*lab.v->read_stream(s, size - 4096, out), 4096u);
  EXPECT_EQ(out, last);
}

TEST(ReadSystemCompressed, CorruptChunkTables) {
  Lab lab;
  auto inner_of = [](std::vector<uint8_t> bytes, uint64_t size) {
    Stream s;
    s.form = Stream::SystemCompressed{std::make_shared<const Stream>(resident(std::move(bytes))), size, 0};
    return s;
  };
  auto le32 = [](std::initializer_list<uint32_t> values) {
    std::vector<uint8_t> out;
    for (uint32_t v : values) ntfs_test::append_u32(out, v);
    return out;
  };
  // Four chunks' worth of filler, so that offsets such as 4097 and 8192 fall inside the inner
  // stream and the rows fail for their table values and not for missing data.
  std::vector<uint8_t> body(4 * 4096, 0x55);
  auto with_body = [&](std::vector<uint8_t> table) {
    ntfs_test::append(table, body);
    return table;
  };
  struct Case {
    Stream s;
    ErrorKind kind;
    const char* message;
  } cases[] = {
      // Three chunks need 8 table bytes; the inner stream has 6.
      {inner_of({1, 2, 3, 4, 5, 6}, 3 * 4096), ErrorKind::Corrupt, volume::kChunkTable},
      // An entry below its predecessor: chunk 1 ends before it starts.
      {inner_of(with_body(le32({4096, 100})), 3 * 4096), ErrorKind::Corrupt, volume::kChunkOffset},
      // An entry past the inner stream's end.
      {inner_of(with_body(le32({4096, 0xFFFFFFF0})), 3 * 4096), ErrorKind::Corrupt, volume::kChunkOffset},
      // A stored chunk longer than its uncompressed size.
      {inner_of(with_body(le32({4097, 8192})), 3 * 4096), ErrorKind::Corrupt, volume::kChunkSize},
      // A chunk that does not decode.
      {inner_of(with_body(le32({100, 4196})), 3 * 4096), ErrorKind::Corrupt, xpress::kXpressData},
      {wof(4096, 7, {pattern(4096, 1)}), ErrorKind::Unsupported, reparse::kSystemCompressionAlgorithm},
  };
  // Long enough for all three chunks, so a bad entry is reached whichever chunk it belongs to. In
  // the row with 100 and 4196 chunk 0 is 100 bytes long, so it goes to the decoder, which needs a
  // code table of 256 bytes first.
  std::vector<uint8_t> out(3 * 4096);
  for (const auto& c : cases)
    EXPECT_TRUE(is_error(lab.v->read_stream(c.s, 0, out), c.kind, c.message)) << c.message;
}

// ---------------------------------------------------------------- read_whole

TEST(ReadWhole, CapAndContents) {
  Lab lab;
  Stream s = resident(pattern(100, 7));
  // The cap is inclusive: 100 bytes pass a cap of 100 and fail one of 99. The caller's message
  // becomes the error text, so each use can name what was too large.
  EXPECT_EQ(*lab.v->read_whole(s, 100, volume::kReparsePointSize), pattern(100, 7));
  EXPECT_TRUE(is_error(lab.v->read_whole(s, 99, volume::kReparsePointSize), ErrorKind::Corrupt,
                       volume::kReparsePointSize));
  // Errors of the read pass through.
  Stream broken = plain({mapped(300, 0, 1)}, 2 * kCluster, 2 * kCluster);
  EXPECT_TRUE(is_error(lab.v->read_whole(broken, 1 << 20, "x"), ErrorKind::Corrupt,
                       volume::kReadPastEndOfRunlist));
}

// ---------------------------------------------------------------- records and attribute lists

std::vector<uint8_t> list_value(const std::vector<std::vector<uint8_t>>& entries) {
  std::vector<uint8_t> out;
  for (const auto& e : entries) ntfs_test::append(out, e);
  return out;
}

// A file reference keeps the record number in its low 48 bits and the sequence number in the top
// 16; the 1 matches the records from make_record.
uint64_t ref(uint64_t number) { return (uint64_t(1) << 48) | number; }

struct Split {
  Lab lab;
  std::vector<uint8_t> data = pattern(12 * kCluster, 9);
  RunList first{mapped(800, 0, 4)}, second{mapped(900, 4, 4)}, third{mapped(1000, 8, 4)};

  // The three parts lie far apart on the device, so the contents come back right only if each
  // extent's clusters are joined at the proper VCN.
  Split() {
    lab.put(800 * kCluster, std::span(data).subspan(0, 4 * kCluster));
    lab.put(900 * kCluster, std::span(data).subspan(4 * kCluster, 4 * kCluster));
    lab.put(1000 * kCluster, std::span(data).subspan(8 * kCluster, 4 * kCluster));
  }
  // The base record with its list, the first extent in the base record and
  // the others in records 21 and 22, listed out of VCN order.
  record::FileRecord base(std::vector<std::vector<uint8_t>> extra_entries = {}) {
    // Carries the size of the whole stream, 6144 bytes, although it maps just 4 of the 12
    // clusters. Its id is 1 because the attribute list in the same record has 0, and the list
    // entry for the base record names that 1.
    auto ext0 = non_resident(0x80, "", 1, first, data.size());
    std::vector<std::vector<uint8_t>> entries = {
        attribute::build_list_entry(0x80, u"", 8, ref(22), 0),
        attribute::build_list_entry(0x80, u"", 0, ref(kBaseRecord), 1),
        attribute::build_list_entry(0x80, u"", 4, ref(21), 0),
    };
    // Added after the three sound entries, so a failure row can spoil the list without building it
    // anew.
    for (auto& e : extra_entries) entries.push_back(std::move(e));
    auto list = *attribute::build_resident(attribute::kTypeAttributeList, "", list_value(entries), 0, false);
    return make_record(kBaseRecord, {list, ext0});
  }
  record::FileRecord extension(uint64_t number, const RunList& runs, uint64_t base_number = kBaseRecord,
                               uint16_t id = 0) {
    // build_non_resident takes the lowest VCN from the runs.
    auto a = non_resident(0x80, "", id, runs, 0);
    auto r = make_record(number, {a});
    // Makes the record point back at its base. Opening a listed extent compares this with the
    // record that holds the list, so passing another base_number gives a foreign record.
    r.make_extension(ref(base_number));
    return r;
  }
  void store_extensions() {
    lab.put_record(extension(21, second));
    lab.put_record(extension(22, third));
  }
};

// Reading a fragmented file call after call opens it once: the stream is
// kept until a write reaches one of the records it was built from.
TEST(FileData, KeptUntilAWriteReachesItsRecords) {
  Split t;
  t.store_extensions();
  auto base = t.base();
  t.lab.put_record(base);
  auto& v = *t.lab.v;
  auto first = v.file_data(base);
  ASSERT_TRUE(first && *first) << (first ? "absent" : first.error().text());
  EXPECT_EQ(t.lab.all(**first), t.data);
  // Counted after the contents were read, so that any further read can only come from opening the
  // stream again.
  const uint64_t reads = t.lab.device.reads;
  auto again = v.file_data(base);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), first->get());
  EXPECT_EQ(t.lab.device.reads, reads);

  // Data written elsewhere keeps it; a write to an extension record does not.
  ASSERT_TRUE(v.write_direct(1500 * kCluster, pattern(kCluster, 1)));
  EXPECT_EQ(v.file_data(base)->get(), first->get());
  // Moves the last two clusters of the third extent to 1200, which makes a stream built from the
  // new record recognisable by its last run.
  auto moved = t.extension(22, RunList{mapped(1000, 8, 2), mapped(1200, 10, 2)});
  // Goes through the volume, unlike put_record, so that it learns that bytes of record 22 changed
  // and drops the stream built from them.
  ASSERT_TRUE(v.write_direct(kMftLcn * kCluster + 22 * kRecordSize, ntfs_test::ok(moved.to_disk())));
  auto fresh = v.file_data(base);
  ASSERT_TRUE(fresh && *fresh);
  EXPECT_NE(fresh->get(), first->get());
  EXPECT_EQ((*fresh)->non_resident()->runs.back(), mapped(1200, 10, 2));
}

TEST(OpenStream, ExtentsInExtensionRecordsJoinInVcnOrder) {
  Split t;
  t.store_extensions();
  auto base = t.base();
  auto s = t.lab.v->open_stream(base, 0x80, "");
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_TRUE(*s);
  const auto* nr = (*s)->non_resident();
  ASSERT_NE(nr, nullptr);
  EXPECT_EQ(nr->runs, (RunList{mapped(800, 0, 4), mapped(900, 4, 4), mapped(1000, 8, 4)}));
  // The size comes from the extent at VCN 0. The list names the one at VCN 8 first, and that
  // carries a size of 0, so taking the sizes from the first entry would give an empty stream.
  EXPECT_EQ(nr->data_size, t.data.size());
  EXPECT_EQ(t.lab.all(**s), t.data);
  // Absent: another type, or another name.
  EXPECT_FALSE(*t.lab.v->open_stream(base, 0x80, "a"));
  EXPECT_FALSE(*t.lab.v->open_stream(base, 0xC0, ""));
}

TEST(OpenStream, AttributeListFailureRows) {
  // Each row stores records 21 and 22 with one thing wrong, or appends a bad entry to an otherwise
  // sound list, and names the exact error so that one check cannot stand in for another.
  struct Case {
    const char* what;
    std::function<void(Split&)> damage;
    std::vector<std::vector<uint8_t>> extra;
    const char* message;
  } cases[] = {
      {"extension of another base", [](Split& t) {
         t.lab.put_record(t.extension(21, t.second, 3));
         t.lab.put_record(t.extension(22, t.third));
       }, {}, volume::kListForeignRecord},
      {"extension not in use", [](Split& t) {
         auto r = t.extension(21, t.second);
         // The record still has the right base and the listed attribute; being marked free is
         // enough to refuse it.
         r.mark_free();
         t.lab.put_record(r);
         t.lab.put_record(t.extension(22, t.third));
       }, {}, volume::kListForeignRecord},
      {"extension past the end of $MFT", [](Split& t) { t.store_extensions(); },
       {attribute::build_list_entry(0x80, u"", 12, ref(4000), 0)}, volume::kListForeignRecord},
      {"listed id missing", [](Split& t) {
         // The attribute has id 5 while the list asks for id 0. Type and VCN match, but the id is
         // part of what identifies it.
         t.lab.put_record(t.extension(21, t.second, kBaseRecord, 5));
         t.lab.put_record(t.extension(22, t.third));
       }, {}, volume::kAttributeListMissingAttribute},
      {"listed id on an attribute of another name", [](Split& t) {
         // Here the id does match, yet the name is "a" and the entry's is empty, so the id alone
         // must not settle it.
         auto r = make_record(21, {non_resident(0x80, "a", 0, t.second, 0)});
         r.make_extension(ref(kBaseRecord));
         t.lab.put_record(r);
         t.lab.put_record(t.extension(22, t.third));
       }, {}, volume::kAttributeListMissingAttribute},
      {"damaged attribute before the listed one", [](Split& t) {
         auto damaged = *attribute::build_resident(0x80, "b", std::vector<uint8_t>(8, 1), 3, false);
         // The form byte is 0 for resident and 1 for non-resident. The damaged attribute is not
         // the one wanted, but the search has to pass over it, and its error is reported instead
         // of a missing attribute.
         damaged[attribute::kFormOffset] = 2;
         auto r = make_record(21, {damaged, non_resident(0x80, "", 0, t.second, 0)});
         r.make_extension(ref(kBaseRecord));
         t.lab.put_record(r);
         t.lab.put_record(t.extension(22, t.third));
       }, {}, attribute::kAttributeForm},
      {"extents with a hole", [](Split& t) {
         t.lab.put_record(t.extension(21, t.second));
         // The second extent ends with VCN 7 and this one starts at 9, which leaves VCN 8 in no
         // extent.
         t.lab.put_record(t.extension(22, RunList{mapped(1000, 9, 3)}));
       }, {}, volume::kExtentsNotContiguous},
      {"resident value after extents", [](Split& t) {
         auto r = make_record(21, {*attribute::build_resident(0x80, "", std::vector<uint8_t>(8, 1), 0, false)});
         r.make_extension(ref(kBaseRecord));
         t.lab.put_record(r);
         t.lab.put_record(t.extension(22, t.third));
       }, {}, volume::kExtentsNotContiguous},
      {"extent listed twice", [](Split& t) { t.store_extensions(); },
       {attribute::build_list_entry(0x80, u"", 4, ref(21), 0)}, volume::kExtentsNotContiguous},
  };
  for (auto& c : cases) {
    // Built anew for each row, so that records stored by one row cannot be found by the next.
    Split t;
    c.damage(t);
    auto base = t.base(c.extra);
    EXPECT_TRUE(is_error(t.lab.v->open_stream(base, 0x80, ""), ErrorKind::Corrupt, c.message)) << c.what;
  }
}

TEST(OpenStream, FirstExtentMustStartAtVcnZero) {
  Lab lab;
  // A lone attribute whose runs start at VCN 4.
  auto a = non_resident(0x80, "", 1, RunList{mapped(800, 4, 4)}, 4096);
  auto r = make_record(kBaseRecord, {a});
  // Without a list there is nowhere else to look for VCN 0 to 3, so the stream is refused when
  // opened and is not read as if it began at VCN 4.
  EXPECT_TRUE(is_error(lab.v->open_stream(r, 0x80, ""), ErrorKind::Corrupt,
                       volume::kAttributeHasNoFirstExtent));
}

TEST(OpenStream, RunsOutsideTheVolumeAreRefused) {
  Lab lab;
  // The run would end at cluster 2056 on a volume of 2048. It is refused on opening, before
  // anything is read from it.
  auto a = non_resident(0x80, "", 1, RunList{mapped(2040, 0, 16)}, 4096);
  auto r = make_record(kBaseRecord, {a});
  EXPECT_TRUE(is_error(lab.v->open_stream(r, 0x80, ""), ErrorKind::Corrupt, volume::kRunOutsideVolume));
}

TEST(AttributeList, SizeLimitEncryptionAndSplitLists) {
  Lab lab;
  // Resident list claiming a value above 256 KiB.
  auto big = *attribute::build_resident(attribute::kTypeAttributeList, "", {}, 0, false);
  // One byte above 256 KiB. Only the length field is changed and the value stays empty, so the
  // error shows that the limit is checked before the value is looked for.
  ntfs_core::bytes::store_u32(big.data() + attribute::kValueLengthOffset, 262145);
  auto view = attribute::parse_header(big, 0);
  ASSERT_TRUE(view);
  EXPECT_TRUE(is_error(lab.v->attribute_list(*view), ErrorKind::Corrupt, volume::kAttributeListTooLarge));

  // Non-resident list: encrypted, then split, then good.
  auto entries = list_value({attribute::build_list_entry(0x80, u"s", 0, ref(kBaseRecord), 3)});
  lab.put(700 * kCluster, entries);
  auto nr = non_resident(attribute::kTypeAttributeList, "", 0, RunList{mapped(700, 0, 1)}, entries.size());
  // Holds its own copy of the bytes until the list has been read, so the parsed view never
  // outlives what it points into.
  auto check = [&](std::vector<uint8_t> bytes) {
    auto a = attribute::parse_header(bytes, 0);
    EXPECT_TRUE(a);
    return lab.v->attribute_list(*a);
  };
  auto list = check(nr);
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, u"s");

  auto encrypted = nr;
  ntfs_core::bytes::store_u16(encrypted.data() + attribute::kFlagsOffset, attribute::kFlagEncrypted);
  EXPECT_TRUE(is_error(check(encrypted), ErrorKind::Unsupported, volume::kEncryptedAttribute));
  auto split = nr;
  // A lowest VCN of 1 makes this a later piece of a split attribute. A list cannot be put together
  // from pieces that only a list could locate, so it is refused.
  ntfs_core::bytes::store_u64(split.data() + attribute::kLowestVcnOffset, 1);
  EXPECT_TRUE(is_error(check(split), ErrorKind::Unsupported, volume::kAttributeSplitAcrossRecords));
  auto too_short = nr;
  too_short.resize(40);
  // The attribute's length field is brought into line with the cut, so the header still parses.
  // The sizes of a non-resident attribute start at byte 40, right where it now ends, and reading
  // them is what fails.
  ntfs_core::bytes::store_u32(too_short.data() + attribute::kLengthOffset, 40);
  EXPECT_TRUE(is_error(check(too_short), ErrorKind::Corrupt, ntfs_core::bytes::kFieldOutOfBounds));
}

TEST(ListStreams, NamesOnceInFirstSeenOrderWithoutWof) {
  Split t;
  auto unit = [](std::u16string_view name, uint16_t id) {
    return attribute::build_list_entry(0x80, name, 0, ref(kBaseRecord), id);
  };
  auto list = *attribute::build_resident(
      attribute::kTypeAttributeList, "",
      list_value({unit(u"b", 2), unit(u"", 1), unit(u"a", 3), unit(u"WofCompressedData", 4),
                  unit(u"a", 5), attribute::build_list_entry(0x30, u"c", 0, ref(kBaseRecord), 6)}),
      0, false);
  // The record holds the list and none of the attributes it names, so the names can only come from
  // the entries. The second "a" counts as a further piece of the same stream, and "c" is not of
  // type $DATA.
  auto r = make_record(kBaseRecord, {list});
  const std::vector<uint8_t> one{1};
  auto names = t.lab.v->list_streams(r);
  ASSERT_TRUE(names) << names.error().text();
  EXPECT_EQ(*names, (std::vector<std::string>{"b", "a"}));

  // Without a list: the record's own attributes.
  auto plain_record = make_record(kBaseRecord, {
      *attribute::build_resident(0x80, "", one, 0, false),
      *attribute::build_resident(0x80, "x", one, 1, false),
      *attribute::build_resident(0x80, "WofCompressedData", one, 2, false),
      *attribute::build_resident(0x80, "y", one, 3, false),
  });
  EXPECT_EQ(*t.lab.v->list_streams(plain_record), (std::vector<std::string>{"x", "y"}));
}

// ---------------------------------------------------------------- open_data

std::vector<uint8_t> wof_reparse(uint32_t algorithm, uint32_t provider = 2) {
  std::vector<uint8_t> v;
  ntfs_test::append_u32(v, reparse::kTagWof);
  // The length of what follows the reparse header: four 32-bit values, 16 bytes. On disk the field
  // has 16 bits and is followed by a reserved one, which the upper half of this value fills with
  // zeros.
  ntfs_test::append_u32(v, 16);
  ntfs_test::append_u32(v, 1);
  ntfs_test::append_u32(v, provider);
  ntfs_test::append_u32(v, 1);
  ntfs_test::append_u32(v, algorithm);
  return v;
}

TEST(OpenData, PlainWofAndOtherReparsePoints) {
  Lab lab;
  auto raw = pattern(6 * kCluster, 8);
  lab.put(1200 * kCluster, raw);
  // The unnamed $DATA is a hole and contributes only its size of 3000. Reading it as plain data
  // would give zeros instead of the contents, so the last check on wof_file also shows that the
  // other stream was used.
  auto data = non_resident(0x80, "", 1, {sparse(0, 6)}, 3000);
  // One 16 KiB chunk of 3000 bytes, stored as it is.
  auto wof_stream = non_resident(0x80, "WofCompressedData", 2, {mapped(1200, 0, 6)}, 3000);
  auto rp = *attribute::build_resident(0xC0, "", wof_reparse(3), 3, false);

  // Plain.
  auto plain_record = make_record(kBaseRecord, {data});
  auto s = lab.v->open_data(plain_record);
  ASSERT_TRUE(s && *s);
  EXPECT_NE((*s)->non_resident(), nullptr);
  EXPECT_FALSE(*lab.v->open_data(make_record(kBaseRecord, {rp})));  // no $DATA: absent

  // System-compressed: logical size from the unnamed $DATA, one stored chunk.
  auto wof_file = lab.v->open_data(make_record(kBaseRecord, {data, wof_stream, rp}));
  ASSERT_TRUE(wof_file && *wof_file) << (wof_file ? "" : wof_file.error().text());
  const auto* sc = (*wof_file)->system_compressed();
  ASSERT_NE(sc, nullptr);
  EXPECT_EQ(sc->logical_size, 3000u);
  EXPECT_EQ(sc->algorithm, 3);
  EXPECT_EQ((*wof_file)->flags, 0);
  EXPECT_EQ(lab.all(**wof_file), std::vector<uint8_t>(raw.begin(), raw.begin() + 3000));

  auto compressed_wof = wof_stream;
  ntfs_core::bytes::store_u16(compressed_wof.data() + attribute::kFlagsOffset, attribute::kFlagCompressed);
  auto symlink = *attribute::build_resident(0xC0, "", std::vector<uint8_t>{0x0C, 0, 0, 0xA0, 0, 0, 0, 0},
                                          3, false);
  // The rows cover what makes a reparse point unreadable as contents: its data stream is missing
  // or itself compressed, the tag is another kind, the provider is 1 instead of 2, or its value is
  // 16385 bytes, one above 16 KiB.
  struct Case {
    std::vector<std::vector<uint8_t>> attributes;
    ErrorKind kind;
    const char* message;
  } cases[] = {
      {{data, rp}, ErrorKind::Corrupt, volume::kWofWithoutDataStream},
      {{data, compressed_wof, rp}, ErrorKind::Unsupported, volume::kWofOverCompressed},
      {{data, symlink}, ErrorKind::Unsupported, volume::kFileWithReparsePoint},
      {{data, wof_stream, *attribute::build_resident(0xC0, "", wof_reparse(1, 1), 3, false)},
       ErrorKind::Unsupported, reparse::kSystemCompressionProvider},
      {{data, non_resident(0xC0, "", 3, {sparse(0, 33)}, 16385)},
       ErrorKind::Corrupt, volume::kReparsePointSize},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(is_error(lab.v->open_data(make_record(kBaseRecord, c.attributes)), c.kind, c.message))
        << c.message;
}

// ---------------------------------------------------------------- fixture volumes

std::vector<uint8_t> read_all(Volume& v, const Stream& s, size_t step) {
  std::vector<uint8_t> out(s.size());
  // Reads in calls of at most step bytes; SIZE_MAX makes it a single call. A count of 0 before the
  // end stops the loop, which would otherwise never finish.
  for (size_t at = 0; at < out.size();) {
    auto n = v.read_stream(s, at, std::span(out).subspan(at, std::min(step, out.size() - at)));
    EXPECT_TRUE(n) << n.error().text();
    if (!n || *n == 0) break;
    at += *n;
  }
  return out;
}

// What kind of stream a file's contents came from, for the coverage check.
std::string form_of(const record::FileRecord& r, const Stream& s) {
  // The first match decides, so a stream that is both compressed and sparse counts as "lznt1". The
  // "+list" ending marks records whose attributes are spread over several records.
  std::string form;
  if (const auto* sc = s.system_compressed()) form = "wof" + std::to_string(sc->algorithm);
  else if (s.resident()) form = "resident";
  else if (s.flags & attribute::kFlagCompressed) form = "lznt1";
  else if (s.flags & attribute::kFlagSparse) form = "sparse";
  else form = "plain";
  auto list = r.find(attribute::kTypeAttributeList, "");
  if (list && *list) form += "+list";
  return form;
}

TEST(Fixtures, EveryFileAndNamedStreamReadsBackByteExactly) {
  const auto names = ntfs_test::fixture_names();
  ASSERT_FALSE(names.empty()) << "no fixture images in " << NTFS_TESTDATA_DIR;
  std::map<std::string, size_t> forms;
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    auto mounted = ntfs_test::open_fixture(name);
    ASSERT_TRUE(mounted) << mounted.error().text();
    Volume& v = *mounted->volume;
    const auto manifest = ntfs_test::load_manifest(name);
    std::map<std::string, std::set<std::string>> streams_of;
    for (const auto& row : manifest.rows)
      if (row.kind == "stream") {
        // The last colon separates the file's path from the stream's name. Gathering the names per
        // file first lets the second pass compare them with what list_streams finds.
        auto colon = row.path.rfind(':');
        streams_of[row.path.substr(0, colon)].insert(row.path.substr(colon + 1));
      }

    for (const auto& row : manifest.rows) {
      if (row.kind != "file" && row.kind != "stream") continue;
      SCOPED_TRACE(row.path);
      auto record = ntfs_test::resolve_path(v, row.path);
      ASSERT_TRUE(record) << record.error().text();
      EXPECT_EQ(record->number, row.mft);
      Result<std::optional<Stream>> stream = std::optional<Stream>();
      if (row.kind == "file") {
        stream = v.open_data(*record);
        auto listed = v.list_streams(*record);
        ASSERT_TRUE(listed) << listed.error().text();
        std::set<std::string> got(listed->begin(), listed->end());
        // A file without streams in the manifest gets an empty set here, so any name listed for it
        // is a failure. The set hides repeats, which is why the sizes are compared as well.
        EXPECT_EQ(got, streams_of[row.path]);
        EXPECT_EQ(got.size(), listed->size());
      } else {
        stream = v.open_stream(*record, attribute::kTypeData, row.path.substr(row.path.rfind(':') + 1));
      }
      if (row.fnv1a64 == "-") {  // no contents to compare: a reparse point of another kind
        // Opening may succeed for such a row, but if it fails it must be with this one error and
        // no other.
        if (!stream) {
          EXPECT_TRUE(stream.error().is(ErrorKind::Unsupported, volume::kFileWithReparsePoint));
        }
        continue;
      }
      ASSERT_TRUE(stream) << stream.error().text();
      // An absent stream is accepted only where the manifest gives a size of 0.
      if (!*stream) {
        EXPECT_EQ(row.size, 0u);
        continue;
      }
      ASSERT_EQ((*stream)->size(), row.size);
      // In one call, and in odd steps that start and end inside units and chunks.
      EXPECT_EQ(ntfs_test::fnv1a64(read_all(v, **stream, SIZE_MAX)), row.fnv1a64);
      // 12345 is odd, so successive calls start at changing places within clusters and units.
      // Files of 5000 bytes or less and of 64 MiB or more are read in one call only.
      if (row.size > 5000 && row.size < (64u << 20)) {
        EXPECT_EQ(ntfs_test::fnv1a64(read_all(v, **stream, 12345)), row.fnv1a64);
      }
      ++forms[(row.kind == "stream" ? "named-" : "") + form_of(*record, **stream)];
    }
  }
  std::string seen;
  for (const auto& [form, count] : forms) seen += form + "=" + std::to_string(count) + " ";
  // Every form the images are made to hold was met.
  std::vector<std::string> wanted;
  if (ntfs_test::has_fixture("populated"))
    wanted = {"plain", "resident", "sparse", "lznt1", "named-resident", "plain+list"};
  if (ntfs_test::has_fixture("wof"))
    for (const char* f : {"wof0", "wof1", "wof2", "wof3"}) wanted.push_back(f);
  // Only fixtures that are present add to the wanted forms. The check keeps the test from passing
  // when the images have lost a form it is meant to read.
  for (const auto& f : wanted) EXPECT_TRUE(forms.contains(f)) << f << " not met; met: " << seen;
}

TEST(Fixtures, ReadsGoOutInWholeRunsAndUnits) {
  if (!ntfs_test::has_fixture("populated")) NTFS_FIXTURE_MISSING("populated.img");
  auto mounted = ntfs_test::open_memory(ntfs_test::read_image("populated"), false);
  ASSERT_TRUE(mounted) << mounted.error().text();
  Volume& v = *mounted->volume;
  auto& device = *mounted->device;
  const auto manifest = ntfs_test::load_manifest("populated");
  const uint64_t unit = 16 * uint64_t(v.cluster_size());
  for (const char* path : {"frag/fragmented.bin", "sparse/holes.bin", "compressed/text-300k.txt",
                           "compressed/sparse-middle.bin"}) {
    SCOPED_TRACE(path);
    const auto* row = manifest.find(path);
    ASSERT_NE(row, nullptr);
    auto record = v.read_record(row->mft);
    ASSERT_TRUE(record);
    auto stream = v.open_data(*record);
    ASSERT_TRUE(stream && *stream);
    const auto* nr = (*stream)->non_resident();
    ASSERT_NE(nr, nullptr);
    std::vector<uint8_t> out(row->size);
    device.reads = 0;
    ASSERT_EQ(*v.read_stream(**stream, 0, out), out.size());
    EXPECT_EQ(ntfs_test::fnv1a64(out), row->fnv1a64);
    // At most one device read per run, plus one per compression unit.
    const uint64_t units = ((*stream)->flags & attribute::kFlagCompressed) ? (row->size + unit - 1) / unit : 0;
    // An upper bound and not an exact count, because holes are counted as runs but need no read.
    EXPECT_LE(device.reads, nr->runs.size() + units);
    if (std::string_view(path) == "frag/fragmented.bin") {
      // Makes sure the file really is in many pieces; with one run the bound above would say
      // little.
      EXPECT_GT(nr->runs.size(), 10u);
    }
  }
}

}  // namespace

// Named streams are found as the write side names them: through $UpCase,
// the exact name winning over one that differs only in case.
TEST(NamedStreams, FoundThroughUpcase) {
  ntfs_test::SyntheticVolume s;
  auto named = [](std::string_view name, std::string_view text, uint16_t id) {
    return ntfs_test::ok(attribute::build_resident(
        0x80, name, std::vector<uint8_t>(text.begin(), text.end()), id, false));
  };
  // "bar" and "BAR" differ only in case and stand in this order, so asking for "BAR" has to pass
  // over an earlier match that is equal only after folding.
  s.put(30, s.record(30, {named("Foo", "one", 0), named("bar", "two", 1), named("BAR", "three", 2)}));
  auto m = ntfs_test::open_memory(s.image);
  ASSERT_TRUE(m) << m.error().text();
  auto file = ntfs_test::ok(m->volume->read_record(30));
  // "Bar" equals neither name exactly and matches both through $UpCase; the earlier attribute,
  // "two", is taken.
  const std::pair<const char*, const char*> cases[] = {
      {"Foo", "one"}, {"FOO", "one"}, {"foo", "one"}, {"bar", "two"}, {"BAR", "three"}, {"Bar", "two"}};
  for (const auto& [name, text] : cases) {
    auto stream = m->volume->open_stream(file, attribute::kTypeData, name);
    ASSERT_TRUE(stream && *stream) << name;
    const auto* value = (*stream)->resident();
    ASSERT_NE(value, nullptr) << name;
    EXPECT_EQ(std::string(value->value.begin(), value->value.end()), text) << name;
  }
  // The whole name has to match: "fo" is only the start of "Foo", and "fob" has its length but
  // another last letter.
  EXPECT_FALSE(*m->volume->open_stream(file, attribute::kTypeData, "fo"));
  EXPECT_FALSE(*m->volume->open_stream(file, attribute::kTypeData, "fob"));
}
