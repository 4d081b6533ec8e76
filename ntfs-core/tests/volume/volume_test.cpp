// Device I/O, the write paths and the $MFT record cache, on synthetic
// volumes in memory.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "format/attribute_list.h"
#include "fixture.h"
#include "journal/journal.h"
#include "memory_device.h"
#include "volume/core/mount.h"
#include "synthetic_volume.h"
#include "volume/core/volume.h"
#include "volume_access.h"

using namespace ntfs_core;
using namespace ntfs_core::volume;
using ntfs_test::Geometry;
using ntfs_test::MemoryDevice;
using ntfs_test::SyntheticVolume;
using ntfs_test::is_error;
using Bytes = std::vector<uint8_t>;

namespace {

// A memory device whose reads or writes can be made to fail.
class FlakyDevice : public MemoryDevice {
 public:
  using MemoryDevice::MemoryDevice;
  // A set error is returned before the memory device is reached, so the buffer stays as the caller
  // passed it. The number is what the engine sees as the device's errno.
  int32_t read(uint64_t offset, uint8_t* buffer, size_t length) override {
    return read_error != 0 ? read_error : MemoryDevice::read(offset, buffer, length);
  }
  // A failing write leaves the image untouched, so a test can tell what reached the device before
  // the error was set.
  int32_t write(uint64_t offset, const uint8_t* bytes, size_t length) override {
    return write_error != 0 ? write_error : MemoryDevice::write(offset, bytes, length);
  }
  // 0 means healthy. A set value applies to each later call until the test puts it back to 0.
  int32_t read_error = 0, write_error = 0;
};

// Member order matters: members are destroyed in reverse, so the volume goes before the device it
// was opened on. The unique_ptr also keeps the device's address fixed when an Open is moved.
struct Open {
  std::unique_ptr<FlakyDevice> device;
  std::unique_ptr<Volume> volume;
};

// A refused mount throws with the engine's text, which ends the test instead of dereferencing an
// error. Tests that expect the mount itself to fail call Volume::open directly.
Open open(const SyntheticVolume& s, bool writable = true) {
  auto device = std::make_unique<FlakyDevice>(s.image, writable);
  auto v = Volume::open(*device);
  if (!v) throw std::runtime_error(v.error().text());
  return {std::move(device), std::move(*v)};
}

// Bytes rise by 7 modulo 256, so pattern(4, 250) is 250, 1, 8, 15. As 7 is odd, no value repeats
// within 256 bytes, so shifted data shows up; two different seeds differ at every position.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7);
  return b;
}

// Takes the raw image, past the volume and its journal: this shows what is really home. Compare
// read_back, which shows what a reader of the volume gets.
Bytes device_bytes(MemoryDevice& d, uint64_t offset, size_t n) {
  return Bytes(d.image().begin() + ptrdiff_t(offset), d.image().begin() + ptrdiff_t(offset + n));
}

// Goes through the volume, so staged and committed journal bytes are laid over the device's. A
// failed read is recorded but does not stop the test.
Bytes read_back(Volume& v, uint64_t offset, size_t n) {
  Bytes b(n);
  EXPECT_TRUE(v.device_read(offset, b));
  return b;
}

// Attaches a journal whose file is the clusters [lcn, lcn + clusters).
journal::Journal& attach_journal(Open& o, uint64_t lcn, uint64_t bytes) {
  // The start is given in clusters but the length in bytes. With 4 KiB clusters, 64 KiB covers 16
  // clusters, so tests put their targets at least that far past lcn to keep them off the journal.
  const uint64_t cs = o.volume->cluster_size();
  o.volume->writing.journal = std::make_unique<journal::Journal>(
      99, std::vector<journal::Extent>{{lcn * cs, bytes}}, o.volume->boot().serial, 1);
  // The volume owns the journal; the reference is good only while o.volume lives and its journal
  // is not replaced.
  return *o.volume->writing.journal;
}

}  // namespace

// ---- Records and the chunk cache ----

TEST(ReadRecord, RecordCountBoundary) {
  SyntheticVolume s({.records = 70});
  s.put(69, s.record(69, {}));
  auto o = open(s);
  EXPECT_EQ(o.volume->record_count(), 70u);
  auto last = o.volume->read_record(69);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->number, 69u);
  EXPECT_EQ(o.volume->read_record(70).error().kind(), ErrorKind::NotFound);
  // The byte offset of this number would wrap in 64 bits, so it has to be refused by comparing
  // record numbers.
  EXPECT_EQ(o.volume->read_record(UINT64_MAX).error().kind(), ErrorKind::NotFound);
}

TEST(ReadRecord, ChunksOf64KiB) {
  SyntheticVolume s({.records = 70});
  s.put(63, s.record(63, {}));
  s.put(64, s.record(64, {}));
  s.put(69, s.record(69, {}));
  auto o = open(s);
  auto& v = *o.volume;
  // Mounting reads records too. Emptying the cache and taking the counter afterwards makes the
  // counts below independent of what the mount did.
  v.cache.clear();
  const uint64_t reads = o.device->reads;
  ASSERT_TRUE(v.read_record(63));
  EXPECT_EQ(o.device->reads, reads + 1);  // a lone miss reads the record alone
  EXPECT_EQ(v.cache.records.size(), 0u);
  ASSERT_TRUE(v.read_record(0));
  EXPECT_EQ(o.device->reads, reads + 2);  // a second miss in chunk 0 keeps the chunk
  ASSERT_TRUE(v.read_record(63));
  EXPECT_EQ(o.device->reads, reads + 2);  // records 0 to 63 share chunk 0
  ASSERT_TRUE(v.read_record(64));
  EXPECT_EQ(o.device->reads, reads + 3);  // record 64 begins chunk 1, read whole as a scan
  ASSERT_TRUE(v.cache.records.holds(s.mft_offset(64)));
  Bytes tail(6 * 1024), past(6 * 1024 + 1);  // $MFT ends inside chunk 1
  // The copy is all or nothing: chunk 1 holds records 64 to 69, 6 KiB, and asking for one byte
  // more gives false instead of a short copy.
  EXPECT_TRUE(v.cache.records.copy(s.mft_offset(64), tail));
  EXPECT_FALSE(v.cache.records.copy(s.mft_offset(64), past));
  ASSERT_TRUE(v.read_record(69));
  EXPECT_EQ(o.device->reads, reads + 3);

  // A layout whose size runs past its runs.
  v.replace_mft({*v.clone_mft_runs(), 80 * 1024});
  // Record 75 starts at byte 76800, below the claimed size of 81920, so the record count lets it
  // through and the run list has to refuse it.
  EXPECT_TRUE(is_error(v.read_record(75), ErrorKind::Corrupt, kReadPastEndOfRunlist));
}

TEST(ReadRecord, CacheIsEmptiedWholeAt256Chunks) {
  // 257 chunks of 64 records of 1 KiB are 16448 KiB, or 4112 clusters of 4 KiB; the volume must be
  // larger than that to hold $MFT.
  SyntheticVolume s({.clusters = 4400, .records = 257 * 64});
  auto o = open(s);
  auto& v = *o.volume;
  v.cache.clear();
  v.cache.last_missed_chunk = 0;  // as if chunk 0 had just missed: a scan from chunk 0
  // Each miss falls in the chunk after the previous miss, which counts as a scan and loads the
  // whole chunk. The results are dropped because only the cache's contents matter here.
  for (uint64_t c = 0; c < 256; ++c) (void)v.read_record(c * 64);
  EXPECT_EQ(v.cache.records.size(), 256u);
  (void)v.read_record(256 * 64);
  // Chunk 257 does not push out a single old chunk: the full cache is dropped and the new chunk is
  // stored alone.
  EXPECT_EQ(v.cache.records.size(), 1u);
  EXPECT_TRUE(v.cache.records.holds(s.mft_offset(256 * 64)));
}

TEST(ReadRecord, RandomMissesReadOneRecordEach) {
  SyntheticVolume s({.clusters = 4400, .records = 257 * 64});
  auto o = open(s);
  auto& v = *o.volume;
  v.cache.clear();
  const uint64_t bytes = o.device->bytes_read;
  // No chunk here equals or directly follows the one before it, so no read looks like a scan or a
  // second miss in the same chunk.
  for (uint64_t c : {200, 7, 130, 55, 250, 3}) (void)v.read_record(c * 64 + 5);
  // Six single records are 6 KiB; loading whole chunks would have read 384 KiB.
  EXPECT_EQ(o.device->bytes_read - bytes, 6u * v.record_size());
  EXPECT_EQ(v.cache.records.size(), 0u);
}

TEST(ReadRecord, FirstFourRecordsFallBackToMirror) {
  SyntheticVolume s;
  // Record 4 is made valid first, so the broken signature below is its only fault. It is the first
  // record without a mirror copy.
  s.put(4, s.record(4, {}));
  s.image[s.mft_offset(2)] = 'X';
  s.image[s.mft_offset(4)] = 'X';
  auto o = open(s);
  auto logfile = o.volume->read_record(2);
  ASSERT_TRUE(logfile) << logfile.error().text();
  EXPECT_EQ(logfile->data, o.volume->read_mirror_record(2)->data);
  EXPECT_TRUE(is_error(o.volume->read_record(4), ErrorKind::Corrupt,
                 record::kFileRecordSignature));

  // Both copies damaged: the mirror's error is the answer.
  s.image[s.mirror_offset(2) + 510] ^= 1;  // breaks the update sequence
  auto both = open(s);
  // The main copy fails on its signature and the mirror on its update sequence, so the error code
  // tells which copy's error was returned.
  EXPECT_TRUE(is_error(both.volume->read_record(2), ErrorKind::Corrupt,
                 record::kUpdateSequenceMismatch));
}

TEST(ReadRecord, RecordsTooLargeToProtectWholeAreRefused) {
  // The update sequence array must protect every sector and end before offset
  // 510, so records above 64 KiB cannot be valid: the mount refuses them.
  SyntheticVolume s;
  // Read as a signed byte, 0xEF is -17; a negative value gives the record size as a power of two
  // in bytes instead of a cluster count.
  s.image[0x40] = 0xEF;  // 2^17: 128 KiB records
  MemoryDevice device(s.image, false);
  EXPECT_TRUE(is_error(Volume::open(device), ErrorKind::Corrupt, record::kUpdateSequenceArray));
}

TEST(ReadRecord, FailedReadCachesNothing) {
  SyntheticVolume s;
  auto o = open(s);
  o.volume->cache.clear();
  o.device->read_error = 30;
  auto r = o.volume->read_record(3);
  EXPECT_EQ(r.error(), Error::device(30));  // a read error is never ReadOnly
  EXPECT_EQ(o.volume->cache.records.size(), 0u);
  o.device->read_error = 0;
  // The same volume reads the record once the device works again: a read error is not remembered.
  EXPECT_TRUE(o.volume->read_record(3));
}

// ---- Direct and staged writes ----

TEST(DeviceWrite, ErrorNumbers) {
  SyntheticVolume s;
  auto ro = open(s, false);
  EXPECT_EQ(ro.volume->write_direct(0, pattern(8, 1)).error(), Error::read_only());
  // Even a write refused by a read-only device sets the latch. The check on the second volume
  // below shows that a fresh mount starts with it clear.
  EXPECT_TRUE(ro.volume->writing.device_failed);
  EXPECT_EQ(ro.volume->write_staged(0, pattern(8, 1)).error(), Error::read_only());

  auto rw = open(s);
  EXPECT_FALSE(rw.volume->writing.device_failed);
  rw.device->write_error = 5;
  EXPECT_EQ(rw.volume->write_staged(0, pattern(8, 1)).error(), Error::device(5));
  EXPECT_TRUE(rw.volume->writing.device_failed);
}

TEST(DeviceWrite, WithoutJournalStagedWritesGoToTheDevice) {
  SyntheticVolume s;
  auto o = open(s);
  const uint64_t at = s.next_free * s.g.cluster_size;
  ASSERT_TRUE(o.volume->write_staged(at, pattern(100, 3)));
  EXPECT_EQ(device_bytes(*o.device, at, 100), pattern(100, 3));
}

TEST(DeviceWrite, NewestBytesWinOverJournalAndDevice) {
  SyntheticVolume s;
  auto o = open(s);
  auto& v = *o.volume;
  auto& j = attach_journal(o, s.next_free, 64 * 1024);
  // The 64 KiB journal takes 16 clusters from next_free, so 32 clusters on the target cannot
  // overlap it.
  const uint64_t at = (s.next_free + 32) * s.g.cluster_size;
  ASSERT_TRUE(v.write_staged(at, pattern(64, 1)));
  ASSERT_TRUE(j.commit(*o.device));  // now committed, not yet home
  ASSERT_TRUE(v.write_staged(at + 16, pattern(16, 9)));  // pending, over committed
  const uint64_t writes = o.device->writes;

  // Three layers are expected in one read: bytes 0 to 15 and 32 to 63 from the committed record,
  // 16 to 31 from the newer pending write.
  Bytes expect = pattern(64, 1);
  std::memcpy(expect.data() + 16, pattern(16, 9).data(), 16);
  EXPECT_EQ(read_back(v, at, 64), expect);
  // The device still holds zeros, so the bytes just read can only have come from the journal.
  EXPECT_EQ(device_bytes(*o.device, at, 64), Bytes(64, 0));
  EXPECT_EQ(o.device->writes, writes);  // staging wrote nothing

  // A direct write over the range: reads return it although the journal still
  // holds entries there, and no later commit or checkpoint can undo it.
  ASSERT_TRUE(v.write_direct(at + 8, pattern(40, 50)));
  // The direct write covers bytes 8 to 47: all of the pending entry and the middle of the
  // committed one. Both must now yield to it.
  std::memcpy(expect.data() + 8, pattern(40, 50).data(), 40);
  EXPECT_EQ(read_back(v, at, 64), expect);
  // The record that held the older bytes was checkpointed first: a replay
  // after a crash here finds no chain to put them back with.
  EXPECT_FALSE(*journal::replay(*o.device, j.extents(), j.serial(), o.device->image().size()));
  // Bytes 0 to 7 and 48 to 63 are outside the direct write, so they are on the device only because
  // the checkpoint brought them home.
  EXPECT_EQ(device_bytes(*o.device, at, 64), expect);
  ASSERT_TRUE(j.commit_and_checkpoint(*o.device));
  EXPECT_EQ(device_bytes(*o.device, at, 64), expect);
}

TEST(DeviceWrite, JournalRoomRoundsUpTo4KiB) {
  SyntheticVolume s;
  auto o = open(s);
  auto& v = *o.volume;
  // Extents of 12 KiB: a record area of 8 KiB. 4096 + 96 bytes need 8 KiB.
  auto& j = attach_journal(o, s.next_free, 12288);
  // The record area is 4 KiB less than the extent. 4096 + 96 bytes round up to 8192, which fills
  // it exactly, so the write below stays pending.
  ASSERT_EQ(j.capacity(), 8192u);
  const uint64_t target = (s.next_free + 16) * s.g.cluster_size;
  ASSERT_TRUE(v.write_staged(target, pattern(4096, 1)));
  EXPECT_EQ(j.pending().count(), 1u);
  EXPECT_EQ(device_bytes(*o.device, target, 4096), Bytes(4096, 0));

  // Extents of 8 KiB: a record area of 4 KiB; 4000 bytes fit, 4096 do not.
  SyntheticVolume t;
  auto p = open(t);
  auto& k = attach_journal(p, t.next_free, 8192);
  // 4000 + 96 is exactly 4096 and fits; 4096 + 96 rounds up to 8192 and can never fit, even in an
  // empty journal.
  ASSERT_EQ(k.capacity(), 4096u);
  const uint64_t journal_start = t.next_free * t.g.cluster_size;
  const uint64_t at = (t.next_free + 16) * t.g.cluster_size;
  ASSERT_TRUE(p.volume->write_staged(at, pattern(4000, 2)));
  EXPECT_EQ(k.pending().bytes(), 4000u);
  // 4000 pending + 200 more no longer fit: commit and checkpoint first.
  ASSERT_TRUE(p.volume->write_staged(at + 8192, pattern(200, 3)));
  EXPECT_EQ(device_bytes(*p.device, at, 4000), pattern(4000, 2));
  // The second write is staged only after the first has gone home, so it is the only one pending.
  EXPECT_EQ(k.pending().bytes(), 200u);
  EXPECT_TRUE(k.committed().empty());
  EXPECT_EQ(k.generation(), 2u);

  // A single write too large for the empty journal goes straight to the
  // device after block 0 of the journal is zeroed and the device flushed.
  std::fill_n(p.device->image().begin() + ptrdiff_t(journal_start), 4096, 0xEE);
  // The fill with 0xEE just before makes the zeroing of block 0 visible. The flush count is taken
  // here so that earlier commits do not count.
  const uint64_t flushes = p.device->flushes;
  ASSERT_TRUE(p.volume->write_staged(at + 16384, pattern(4096, 4)));
  EXPECT_EQ(device_bytes(*p.device, at + 16384, 4096), pattern(4096, 4));
  EXPECT_EQ(device_bytes(*p.device, journal_start, 4096), Bytes(4096, 0));
  EXPECT_GT(p.device->flushes, flushes);
  EXPECT_EQ(device_bytes(*p.device, at + 8192, 200), pattern(200, 3));  // committed on the way
  EXPECT_TRUE(k.pending().empty());
}

TEST(DeviceWrite, DirectFlagBypassesJournal) {
  SyntheticVolume s;
  auto o = open(s);
  auto& j = attach_journal(o, s.next_free, 64 * 1024);
  const uint64_t at = (s.next_free + 32) * s.g.cluster_size;
  // With this flag even a write that would fit the journal goes to the device at once.
  o.volume->writing.direct_writes = true;
  ASSERT_TRUE(o.volume->write_staged(at, pattern(32, 5)));
  EXPECT_TRUE(j.pending().empty());
  EXPECT_EQ(device_bytes(*o.device, at, 32), pattern(32, 5));
}

TEST(DeviceWrite, FailedCommitLatchesDeviceFailure) {
  SyntheticVolume s;
  auto o = open(s);
  auto& j = attach_journal(o, s.next_free, 8192);
  const uint64_t at = (s.next_free + 16) * s.g.cluster_size;
  ASSERT_TRUE(o.volume->write_staged(at, pattern(4000, 1)));
  // Set only after the first write, which is merely staged. The next 200 bytes do not fit beside
  // the 4000, so they force a commit, and that commit meets the error.
  o.device->write_error = 30;
  // A write error of 30 (EROFS) is reported as read-only, while other numbers, such as 5 above,
  // stay device errors.
  EXPECT_EQ(o.volume->write_staged(at, pattern(200, 1)).error(), Error::read_only());
  EXPECT_TRUE(o.volume->writing.device_failed);
  // The failed commit keeps its pending bytes and the new 200 are not added, so readers of the
  // volume still see the earlier write.
  EXPECT_EQ(j.pending().bytes(), 4000u);
}

// ---- Writes through run lists ----

TEST(WriteRuns, WalksPiecesAcrossRuns) {
  SyntheticVolume s({.cluster_size = 512});
  auto o = open(s);
  auto& v = *o.volume;
  // The two runs lie apart on the device, so a write that ignored the run list would land in the
  // wrong clusters.
  const uint64_t a = s.next_free + 10, b = s.next_free + 40;
  // VCN 0-1 at a, VCN 2-3 sparse, VCN 4-5 at b.
  RunList runs{SyntheticVolume::run(a, 2, 0), {std::nullopt, 2, 2}, SyntheticVolume::run(b, 2, 4)};
  const uint64_t writes = o.device->writes;
  // Empty data succeeds without touching the device.
  ASSERT_TRUE(v.write_runs(runs, 100, {}));
  EXPECT_EQ(o.device->writes, writes);

  // Offset 2548 is 500 bytes into VCN 4. The 524 bytes fill its last 12 and all 512 of VCN 5,
  // ending exactly at the end of the run list.
  ASSERT_TRUE(v.write_runs(runs, 2048 + 500, pattern(524, 1)));
  EXPECT_EQ(device_bytes(*o.device, b * 512 + 500, 524), pattern(524, 1));

  // Into the sparse run: the piece before it is written, then the refusal.
  const Bytes data = pattern(100, 2);
  // The first run ends at 1024, so 24 of the 100 bytes are written before the sparse run refuses
  // the rest. They stay written: a failed call is not undone here.
  auto sparse = v.write_runs(runs, 1000, data);
  EXPECT_TRUE(is_error(sparse, ErrorKind::Unsupported, kWriteIntoSparseRange));
  EXPECT_EQ(device_bytes(*o.device, a * 512 + 1000, 24), Bytes(data.begin(), data.begin() + 24));

  EXPECT_TRUE(is_error(v.write_runs(runs, 3072, pattern(1, 1)), ErrorKind::Corrupt,
                 kWritePastEndOfRunlist));
  // The start is inside the last run but the end, 3100, is past 3072; starting in range is not
  // enough.
  EXPECT_TRUE(is_error(v.write_runs(runs, 3000, pattern(100, 1)), ErrorKind::Corrupt,
                 kWritePastEndOfRunlist));
  // VCN 1 and 2 belong to no run at all. That is corruption, unlike a sparse run, which is valid
  // but not supported for writing.
  RunList gap{SyntheticVolume::run(a, 1, 0), SyntheticVolume::run(b, 1, 3)};
  EXPECT_TRUE(is_error(v.write_runs(gap, 256, pattern(512, 1)), ErrorKind::Corrupt, kGapInRunlist));
}

TEST(WriteRuns, OverflowingRunsAreRefused) {
  SyntheticVolume s;
  auto o = open(s);
  RunList huge{{int64_t(1), UINT64_MAX - 1, 1}};
  EXPECT_TRUE(is_error(o.volume->write_runs(huge, 0, pattern(1, 1)), ErrorKind::Corrupt,
                 kRunOutsideVolume));
  // Cluster 2^62 times 4096 is 2^74, which wraps to 0 in 64 bits: without the check the write
  // would land on the boot sector.
  RunList far{{int64_t(1) << 62, 0, 1}};
  EXPECT_TRUE(is_error(o.volume->write_runs(far, 0, pattern(1, 1)), ErrorKind::Corrupt,
                 kRunOutsideVolume));
  RunList negative{{int64_t(-1), 0, 1}};
  EXPECT_TRUE(is_error(o.volume->write_runs(negative, 0, pattern(1, 1)), ErrorKind::Corrupt,
                 kRunOutsideVolume));
  RunList ok{SyntheticVolume::run(s.next_free, 1)};
  // UINT64_MAX + 2 wraps to 1, which would look like an end inside the run; the range check must
  // not rely on that sum.
  EXPECT_TRUE(is_error(o.volume->write_runs(ok, UINT64_MAX, pattern(2, 1)), ErrorKind::Corrupt,
                 kWritePastEndOfRunlist));
}

TEST(WriteRuns, DirectPiecesSkipTheJournal) {
  SyntheticVolume s;
  auto o = open(s);
  auto& j = attach_journal(o, s.next_free, 64 * 1024);
  const uint64_t lcn = s.next_free + 32;
  RunList runs{SyntheticVolume::run(lcn, 4)};
  ASSERT_TRUE(o.volume->write_stream_runs(runs, 10, pattern(300, 1), true));
  EXPECT_EQ(device_bytes(*o.device, lcn * 4096 + 10, 300), pattern(300, 1));
  EXPECT_TRUE(j.pending().empty());
  ASSERT_TRUE(o.volume->write_stream_runs(runs, 4096, pattern(300, 2), false));
  EXPECT_EQ(j.pending().bytes(), 300u);
  EXPECT_EQ(read_back(*o.volume, lcn * 4096 + 4096, 300), pattern(300, 2));
}

// ---- Record images and names ----

TEST(RecordImage, SequenceAndRanges) {
  Bytes image(64, 0);
  image[16] = 0x34, image[17] = 0x12;
  EXPECT_EQ(*record_sequence(image), 0x1234);
  // Seventeen bytes hold only the first half of the two-byte field at offset 16.
  EXPECT_TRUE(is_error(record_sequence(Bytes(17)), ErrorKind::Corrupt, bytes::kFieldOutOfBounds));
  EXPECT_EQ(*copy_range(image, 16, 18), (Bytes{0x34, 0x12}));
  // An empty range at the very end is valid; only a reversed range or an end past the image is
  // refused.
  EXPECT_TRUE(copy_range(image, 64, 64)->empty());
  EXPECT_TRUE(is_error(copy_range(image, 10, 9), ErrorKind::Corrupt, record::kRecordPatchOutOfRange));
  EXPECT_TRUE(is_error(copy_range(image, 0, 65), ErrorKind::Corrupt, record::kRecordPatchOutOfRange));
}

TEST(FirstFileName, TakesTheFirstInAttributeOrder) {
  SyntheticVolume s;
  auto dos = ntfs_test::ok(filename::build_file_name(5, u"SHORT~1", 0, 0));
  dos[filename::kNamespaceOffset] = filename::kNamespaceDos;
  auto long_name = ntfs_test::ok(filename::build_file_name(7, u"long name", 0, 0));
  auto r = s.record(20, {*attribute::build_resident(0x30, "", dos, 0, true),
                         *attribute::build_resident(0x30, "", long_name, 1, true)});
  // The records tested here are passed in directly and never stored on the volume, which only
  // supplies the method.
  auto o = open(s);
  auto first = o.volume->first_file_name(r);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, u"SHORT~1");  // whatever its namespace
  EXPECT_EQ(first->parent, 5u);

  EXPECT_TRUE(is_error(o.volume->first_file_name(s.record(21, {})), ErrorKind::Corrupt,
                       kRecordHasNoFileName));
  auto cut = *attribute::build_resident(0x30, "", long_name, 0, true);
  // The value starts after the attribute's header, so a length equal to the whole attribute always
  // ends past it.
  bytes::store_u32(cut.data() + 16, uint32_t(cut.size()));  // value runs past the attribute
  EXPECT_TRUE(is_error(o.volume->first_file_name(s.record(22, {cut})), ErrorKind::Corrupt,
                       bytes::kFieldOutOfBounds));
  auto nonres = ntfs_test::ok(attribute::build_non_resident(
      0x30, "", 0, std::vector{SyntheticVolume::run(50, 1)}, s.sizes(100)));
  EXPECT_TRUE(is_error(o.volume->first_file_name(s.record(23, {nonres})), ErrorKind::Corrupt,
                       attribute::kExpectedResident));
}

TEST(FirstFileName, FollowsTheAttributeListIntoExtensionRecords) {
  SyntheticVolume s;
  // A file reference keeps the sequence number in its top 16 bits and the record number in the low
  // 48: here sequence 1, record 11.
  auto name = ntfs_test::ok(filename::build_file_name(uint64_t(1) << 48 | 11, u"moved", 0, 0));
  auto extension = s.record(31, {*attribute::build_resident(0x30, "", name, 3, true)});
  // The extension record points back to its base, record 30 with sequence 1.
  extension.make_extension(uint64_t(1) << 48 | 30);
  s.put(31, extension);
  Bytes list;
  // The second entry says that the 0x30 attribute with id 3 lives in record 31; the id matches the
  // one the attribute was built with.
  for (auto e : {attribute::build_list_entry(0x10, u"", 0, uint64_t(1) << 48 | 30, 0),
                 attribute::build_list_entry(0x30, u"", 0, uint64_t(1) << 48 | 31, 3)})
    list.insert(list.end(), e.begin(), e.end());
  // The base has no 0x30 attribute of its own, so the name can be found only through its attribute
  // list.
  auto base = s.record(30, {*attribute::build_resident(
                                0x10, "", standard_information::build_standard_information(0, 0, 0), 0, false),
                            *attribute::build_resident(0x20, "", list, 1, false)});
  s.put(30, base);
  auto o = open(s);
  auto record = o.volume->read_record(30);
  ASSERT_TRUE(record);
  auto followed = o.volume->first_file_name(*record);
  ASSERT_TRUE(followed) << followed.error().text();
  EXPECT_EQ(followed->name, u"moved");
  // The parent comes back as the bare record number, without the sequence bits of the stored
  // reference.
  EXPECT_EQ(followed->parent, 11u);
}
