// Record writes and write sessions on real volumes: the device order of a
// session's start, a commit and the clean mark; the two copies of record 3
// under failing writes; refusals; recovery; the journal file's layout; and
// every fixture geometry checked by ntfs-3g.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "fixture.h"
#include "base/bytes.h"
#include "format/attribute_list.h"
#include "journal/journal.h"
#include "powercut_device.h"
#include "recording_device.h"
#include "synthetic_volume.h"
#include "volume/core/mount.h"
#include "volume_access.h"
#include "volume_state.h"
#include "writable_volume.h"

namespace {

using namespace ntfs_core;
using namespace ntfs_core::volume;
using attribute::kTypeData;
using attribute::kTypeFileName;
using ntfs_test::DeviceEvent;
using ntfs_test::flush_event;
using ntfs_test::is_error;
using ntfs_test::write_event;
using Recording = ntfs_test::RecordingDevice<ntfs_test::MemoryDevice>;

constexpr const char* kVolume = "geom-512-4k";
const char* const kGeometries[] = {"geom-512-512", "geom-512-4k", "geom-4k-4k", "geom-64k"};

// A volume over a recording device with writes enabled and (when asked) the
// journal attached; nothing written yet.
struct Recorded {
  std::unique_ptr<Recording> device;
  std::unique_ptr<Volume> volume;
};

Result<Recorded> open_recorded(const char* name, bool flush, bool journal) {
  const auto& image = ntfs_test::journaled_image(name);
  if (image.empty()) return fail(Error::device(ENOENT));
  auto device = std::make_unique<Recording>(std::make_unique<ntfs_test::MemoryDevice>(image), flush);
  auto volume = NTFS_TRY(Volume::open(*device));
  NTFS_TRY_STATUS(ntfs_test::enable_for_writing(*volume, journal));
  device->clear();
  return Recorded{std::move(device), std::move(volume)};
}

uint64_t mft_offset(Volume& v, uint64_t n) {
  return v.boot().mft_lcn * v.cluster_size() + n * v.record_size();
}
uint64_t mirror_offset(Volume& v, uint64_t n) {
  return v.boot().mftmirr_lcn * v.cluster_size() + n * v.record_size();
}

// The $LogFile fill: pieces of at most 1 MiB through its runs.
std::vector<DeviceEvent> logfile_fill(Volume& v) {
  auto record = v.read_record(kLogFileRecord);
  auto stream = v.open_stream(*record, kTypeData, "");
  const auto* nr = (*stream)->non_resident();
  std::vector<DeviceEvent> out;
  for (uint64_t at = 0; at < nr->data_size; at += kLogFileFillPiece) {
    const uint64_t n = std::min(kLogFileFillPiece, nr->data_size - at);
    const auto pieces = v.map_runs(nr->runs, at, n);
    for (const auto& piece : *pieces) out.push_back(write_event(*piece.device, piece.length));
  }
  return out;
}

uint64_t journal_device(Volume& v, uint64_t journal_offset) {
  return journal::pieces(v.writing.journal->extents(), journal_offset, 1)[0].device_offset;
}

std::vector<DeviceEvent> without_flushes(std::vector<DeviceEvent> events) {
  std::erase_if(events, [](const DeviceEvent& e) { return e.kind == DeviceEvent::Flush; });
  return events;
}

class WriteOrder : public testing::TestWithParam<bool> {};

TEST_P(WriteOrder, SessionStartCommitAndCleanMark) {
  const bool flush = GetParam();
  auto r = open_recorded(kVolume, flush, true);
  REQUIRE_VOLUME(r);
  Volume& v = *r->volume;
  const uint64_t capacity = v.writing.journal->capacity();
  const uint64_t rs = v.record_size();
  auto root = v.read_record(kRootRecord);
  ASSERT_TRUE(root);

  // The first change of the mount opens the session before anything is staged.
  std::vector<DeviceEvent> expected = logfile_fill(v);
  expected.insert(expected.end(),
                  {write_event(journal_device(v, capacity), 4096), flush_event(),
                   write_event(mft_offset(v, kVolumeRecord), rs), flush_event(),
                   write_event(mirror_offset(v, kVolumeRecord), rs), flush_event()});
  ASSERT_TRUE(v.write_record(*root));
  EXPECT_EQ(r->device->events(), flush ? expected : without_flushes(expected));
  r->device->clear();
  ASSERT_TRUE(v.write_record(*root));
  EXPECT_TRUE(r->device->events().empty());

  // A commit: flush, the journal record, flush, the record home, flush, the
  // end of the chain, flush.
  ASSERT_TRUE(v.commit());
  expected = {flush_event(), write_event(journal_device(v, 0), 4096), flush_event(),
              write_event(mft_offset(v, kRootRecord), rs), flush_event(),
              write_event(journal_device(v, 0), 4096), flush_event()};
  EXPECT_EQ(r->device->events(), flush ? expected : without_flushes(expected));
  r->device->clear();

  // The clean mark: the chain ended again, the mirror copy cleared first (and
  // flushed, so no cache keeps the $MFT copy alone), the session block closed
  // last and flushed, so the whole mark is on the medium when it returns.
  ASSERT_TRUE(v.mark_clean());
  expected = {write_event(journal_device(v, 0), 4096), flush_event(),
              write_event(mirror_offset(v, kVolumeRecord), rs), flush_event(),
              write_event(mft_offset(v, kVolumeRecord), rs), flush_event(),
              write_event(journal_device(v, capacity), 4096), flush_event()};
  EXPECT_EQ(r->device->events(), flush ? expected : without_flushes(expected));
  r->device->clear();
  // Nothing open any more: a second clean mark only flushes.
  ASSERT_TRUE(v.mark_clean());
  EXPECT_EQ(r->device->events(), flush ? std::vector{flush_event()} : std::vector<DeviceEvent>{});
}

// A sync answers once everything written before it is on the medium: staged
// bytes are journaled and flushed, and with nothing staged (or no journal) it
// still flushes what went straight to the device.
TEST(Session, SyncEndsWithAFlush) {
  for (const bool journal : {true, false}) {
    SCOPED_TRACE(journal ? "journal" : "no journal");
    auto r = open_recorded(kVolume, true, journal);
    REQUIRE_VOLUME(r);
    Volume& v = *r->volume;
    ASSERT_TRUE(v.write_record(*v.read_record(kRootRecord)));
    r->device->clear();
    ASSERT_TRUE(v.sync());
    if (journal) {
      EXPECT_EQ(r->device->events(),
                (std::vector{flush_event(), write_event(journal_device(v, 0), 4096), flush_event()}));
    } else {
      EXPECT_EQ(r->device->events(), std::vector{flush_event()});
    }
    r->device->clear();
    // A piece that bypasses the journal (its bytes as the device holds them).
    const uint64_t at = mft_offset(v, 0) - 4096;
    const auto& image = r->device->inner().image();
    const std::vector<uint8_t> same(image.begin() + long(at), image.begin() + long(at + 4096));
    ASSERT_TRUE(v.write_direct(at, same));
    r->device->clear();
    ASSERT_TRUE(v.sync());
    EXPECT_EQ(r->device->events(), std::vector{flush_event()});
  }
}

TEST_P(WriteOrder, SessionStartWithoutJournalNeutralisesAnOldJournalFile) {
  const bool flush = GetParam();
  auto r = open_recorded(kVolume, flush, false);
  REQUIRE_VOLUME(r);
  Volume& v = *r->volume;
  auto file = v.find_journal_file();
  ASSERT_TRUE(file);
  const uint64_t capacity = journal::record_capacity(file->extents);
  auto root = v.read_record(kRootRecord);
  std::vector<DeviceEvent> expected = logfile_fill(v);
  expected.insert(expected.end(),
                  {write_event(mft_offset(v, kVolumeRecord), v.record_size()), flush_event(),
                   write_event(mirror_offset(v, kVolumeRecord), v.record_size()),
                   write_event(journal::pieces(file->extents, 0, 1)[0].device_offset, 4096),
                   write_event(journal::pieces(file->extents, capacity, 1)[0].device_offset, 4096),
                   flush_event(), write_event(mft_offset(v, kRootRecord), v.record_size())});
  ASSERT_TRUE(v.write_record(*root));
  EXPECT_EQ(r->device->events(), flush ? expected : without_flushes(expected));
}

INSTANTIATE_TEST_SUITE_P(Flush, WriteOrder, testing::Bool(),
                         [](const auto& info) { return info.param ? "with_flush" : "without_flush"; });

TEST(RecordWrite, RecordsZeroToThreeAreStagedTwice) {
  auto m = ntfs_test::open_session<ntfs_test::MemoryDevice>(kVolume);
  REQUIRE_VOLUME(m);
  Volume& v = *m->volume;
  for (uint64_t n : {uint64_t(2), uint64_t(4)}) {
    auto record = v.read_record(n);
    ASSERT_TRUE(record);
    ASSERT_TRUE(v.write_record(*record));
    const auto& pending = v.writing.journal->pending();
    EXPECT_TRUE(pending.stored(mft_offset(v, n), v.record_size()));
    EXPECT_EQ(bool(pending.stored(mirror_offset(v, n), v.record_size())), n < kMirroredRecords);
    EXPECT_EQ(v.mirrored_records(), kMirroredRecords);
    // The staged copy reads back with its update sequence advanced.
    auto again = v.read_record(n);
    ASSERT_TRUE(again);
    EXPECT_EQ(bytes::load_u16(again->data.data() + 48) /*usn*/,
              uint16_t(bytes::load_u16(record->data.data() + 48) + 1));
    ASSERT_TRUE(v.commit());
  }
}

TEST(RecordWrite, RefusedUntilWritesAreEnabled) {
  auto m = ntfs_test::open_fixture(kVolume);
  REQUIRE_VOLUME(m);
  Volume& v = *m->volume;
  auto root = v.read_record(kRootRecord);
  ASSERT_TRUE(root);
  EXPECT_TRUE(is_error(v.write_record(*root), ErrorKind::NotSafeToWrite, kWritesNotEnabled));
  EXPECT_TRUE(is_error(v.set_record_bit(30, true), ErrorKind::NotSafeToWrite, kWritesNotEnabled));
  EXPECT_TRUE(is_error(v.grow_mft(), ErrorKind::NotSafeToWrite, kWritesNotEnabled));
}

TEST(Session, UncommittedChanges) {
  auto m = ntfs_test::open_session<ntfs_test::MemoryDevice>(kVolume);
  REQUIRE_VOLUME(m);
  Volume& v = *m->volume;
  EXPECT_FALSE(v.has_uncommitted());
  ASSERT_TRUE(v.write_record(*v.read_record(kRootRecord)));
  EXPECT_TRUE(v.has_uncommitted());
  ASSERT_TRUE(v.sync());
  EXPECT_TRUE(v.has_uncommitted());  // journaled, not yet home
  ASSERT_TRUE(v.commit());
  EXPECT_FALSE(v.has_uncommitted());
  auto claimed = v.with_allocator([](allocator::Allocator& a, const RunList&) {
    return a.allocate(3, std::nullopt, 0, 0);
  });
  ASSERT_TRUE(claimed);
  ASSERT_TRUE(v.with_allocator([&](allocator::Allocator& a, const RunList&) {
    return a.release((*claimed)[0].first, 3);
  }));
  EXPECT_TRUE(v.has_uncommitted());  // a release waits for the commit
  ASSERT_TRUE(v.commit());
  EXPECT_FALSE(v.has_uncommitted());
}

TEST(Session, FailedWriteKeepsTheVolumeDirty) {
  auto m = ntfs_test::open_session<ntfs_test::PowerCutDevice>(kVolume);
  REQUIRE_VOLUME(m);
  Volume& v = *m->volume;
  ASSERT_TRUE(v.write_record(*v.read_record(kRootRecord)));
  m->device->fail_write(1, 5, false);
  EXPECT_TRUE(is_error(v.commit(), ErrorKind::Device));
  EXPECT_TRUE(v.writing.device_failed);
  // Nothing written since can be promised durable.
  m->device->heal();
  EXPECT_TRUE(is_error(v.sync(), ErrorKind::Device));
  EXPECT_TRUE(is_error(v.mark_clean(), ErrorKind::Device));
  auto info = v.volume_information();
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->flags & kVolumeDirty);
}

// A device that fails chosen writes (counted from 1) with EIO.
class FailingDevice : public ntfs_test::MemoryDevice {
 public:
  using MemoryDevice::MemoryDevice;
  std::set<uint64_t> failing;
  uint64_t count = 0;
  int32_t write(uint64_t offset, const uint8_t* bytes, size_t length) override {
    if (failing.contains(++count)) return 5;
    return MemoryDevice::write(offset, bytes, length);
  }
};

// However the writes of the dirty flag fail, $MFT and $MFTMirr hold the same
// record 3 afterwards.
TEST(Session, DirtyFlagCopiesAgreeUnderFailingWrites) {
  const auto& image = ntfs_test::journaled_image(kVolume);
  if (image.empty()) GTEST_SKIP() << "fixture or ntfs-3g tools missing";
  auto same_copies = [](FailingDevice& d, Volume& v) {
    auto& bytes = d.image();
    return std::equal(bytes.begin() + ptrdiff_t(mft_offset(v, 3)),
                      bytes.begin() + ptrdiff_t(mft_offset(v, 3) + v.record_size()),
                      bytes.begin() + ptrdiff_t(mirror_offset(v, 3)));
  };
  for (bool twice : {false, true}) {
    for (uint64_t n = 1; n <= 12; ++n) {
      SCOPED_TRACE(testing::Message() << "write " << n << (twice ? " and the next" : ""));
      auto m = ntfs_test::mount(std::make_unique<FailingDevice>(image));
      ASSERT_TRUE(m);
      Volume& v = *m->volume;
      ASSERT_TRUE(ntfs_test::enable_for_writing(v, true));
      m->device->failing = {n};
      if (twice) m->device->failing.insert(n + 1);
      (void)v.write_record(*v.read_record(kRootRecord));
      EXPECT_TRUE(same_copies(*m->device, v));
      m->device->failing.clear();
      // And when clearing it (mark_clean refuses after a failure, so clear a
      // fresh session's flag).
      auto c = ntfs_test::mount(std::make_unique<FailingDevice>(image));
      Volume& w = *c->volume;
      ASSERT_TRUE(ntfs_test::enable_for_writing(w, true));
      ASSERT_TRUE(w.write_record(*w.read_record(kRootRecord)));
      ASSERT_TRUE(w.commit());
      c->device->count = 0;
      c->device->failing = {n};
      if (twice) c->device->failing.insert(n + 1);
      (void)w.mark_clean();
      EXPECT_TRUE(same_copies(*c->device, w));
    }
  }
}

TEST(Session, RecoveryRefusals) {
  auto m = ntfs_test::open_session<ntfs_test::MemoryDevice>(kVolume);
  REQUIRE_VOLUME(m);
  const auto dirty = m->device->image();  // session open, nothing staged
  auto clean = ntfs_test::open_memory(ntfs_test::journaled_image(kVolume));
  ASSERT_TRUE(clean);
  EXPECT_TRUE(clean->volume->recover());  // not dirty: only the write check

  // The journal file's session block closed: not our session.
  {
    auto c = ntfs_test::open_memory(dirty);
    auto file = c->volume->find_journal_file();
    ASSERT_TRUE(file);
    ASSERT_TRUE(journal::write_session(*c->device, file->extents, c->volume->boot().serial, false));
    EXPECT_TRUE(is_error(c->volume->recover(), ErrorKind::NotSafeToWrite, kInterruptedOutsideSession));
  }
  // No journal file at all.
  {
    auto c = ntfs_test::open_memory(dirty);
    auto file = c->volume->find_journal_file();
    ASSERT_TRUE(file);
    // Unname it: the $FILE_NAME's name no longer matches, and nothing else does.
    auto record = c->volume->read_record(file->record);
    record->data[record->data.size() - 1] ^= 0;  // keep the image valid
    auto fn = record->find(kTypeFileName, "");
    auto [start, end] = *(*fn)->resident_range();
    (void)end;
    record->data[start + 66] = 'X';
    auto image = record->to_disk_same_sequence();
    std::copy(image->begin(), image->end(),
              c->device->image().begin() + ptrdiff_t(mft_offset(*c->volume, file->record)));
    auto again = ntfs_test::open_memory(c->device->image());
    EXPECT_TRUE(is_error(again->volume->recover(), ErrorKind::NotSafeToWrite, kInterruptedWithoutJournal));
  }
  // $LogFile left clean by another system, the volume dirty.
  {
    auto image = ntfs_test::read_image("state-base");
    std::ifstream patches(ntfs_test::fixture_path("state-patches.tsv"));
    std::string state, hex;
    uint64_t offset = 0;
    for (std::string line; std::getline(patches, line);) {
      std::istringstream fields(line);
      if (!(fields >> state >> offset >> hex) || (state != "dirty" && state != "log-clean")) continue;
      for (size_t i = 0; i + 1 < hex.size(); i += 2)
        image.at(offset + i / 2) = uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    auto c = ntfs_test::open_memory(image);
    ASSERT_TRUE(c);
    EXPECT_TRUE(is_error(c->volume->recover(), ErrorKind::NotSafeToWrite, kDirtyByOtherSystem));
  }
}

// A session left open with synced journal records: the recovery replays them,
// clears the flag and closes the session; a second one only checks.
TEST(Session, RecoveryReplaysAnInterruptedSession) {
  auto m = ntfs_test::open_session<ntfs_test::MemoryDevice>(kVolume);
  REQUIRE_VOLUME(m);
  Volume& v = *m->volume;
  auto record = v.read_record(kRootRecord);
  ASSERT_TRUE(record);
  const auto usn = bytes::load_u16(record->data.data() + 48);
  ASSERT_TRUE(v.write_record(*record));
  ASSERT_TRUE(v.sync());  // journaled, never written home
  auto crashed = ntfs_test::open_memory(m->device->image());
  ASSERT_TRUE(crashed);
  Volume& c = *crashed->volume;
  EXPECT_TRUE(is_error(c.check_writable(false), ErrorKind::NotSafeToWrite, kMarkedDirty));
  EXPECT_EQ(bytes::load_u16(c.read_record(kRootRecord)->data.data() + 48), usn);
  ASSERT_TRUE(c.recover());
  EXPECT_EQ(bytes::load_u16(c.read_record(kRootRecord)->data.data() + 48), uint16_t(usn + 1));
  EXPECT_TRUE(c.check_writable(false));
  auto file = c.find_journal_file();
  ASSERT_TRUE(file);
  EXPECT_FALSE(*journal::session_open(*crashed->device, file->extents, c.boot().serial));
  const auto after = crashed->device->image();
  ASSERT_TRUE(c.recover());
  EXPECT_EQ(crashed->device->image(), after);
}

// A journal whose record leaves what a mount would refuse (a boot sector
// that reads otherwise, which the engine never journals; $MFT's own record
// not in use): recovery and the repair replay it, but must not call the
// volume recovered (found by fuzzing recovery: it succeeded, and the next
// mount failed with NotNtfs or "$MFT record not in use", or read another
// geometry). A change that no mount rule sees (boot code) still recovers.
TEST(Session, ReplayLeavingWhatAMountRefusesIsRefused) {
  struct Case {
    const char* name;
    bool in_mft;  // offset from $MFT's record, else from the boot sector
    uint64_t offset;
    uint8_t value;
    const char* refusal;  // none: recovers
  };
  const Case cases[] = {
      {"OEM name", false, 3, 'X', kBootSectorChanged},
      {"sectors per cluster", false, 0x0D, 0x10, kBootSectorChanged},
      {"MFT cluster", false, 0x30, 0x07, kBootSectorChanged},
      {"boot code", false, 0x100, 0x5A, nullptr},
      {"$MFT not in use", true, 22, 0x00, kMftRecordNotInUse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = ntfs_test::open_session<ntfs_test::MemoryDevice>(kVolume);
    REQUIRE_VOLUME(m);
    const uint64_t serial = m->volume->boot().serial;
    const auto file = m->volume->find_journal_file();
    ASSERT_TRUE(file);
    const std::vector<uint8_t> byte = {c.value};
    const uint64_t at = (c.in_mft ? mft_offset(*m->volume, 0) : 0) + c.offset;
    const journal::RecordEntry entry{at, byte};
    const auto record = journal::build_record(serial, 3, 0, std::span(&entry, 1));
    ASSERT_TRUE(journal::write_at(*m->device, file->extents, 0, record));
    const auto crashed = m->device->image();
    for (bool repair : {false, true}) {
      auto r = ntfs_test::open_memory(crashed);
      ASSERT_TRUE(r);
      const Status outcome = repair ? Status(r->volume->repair().map([](auto&&) {})) : r->volume->recover();
      if (c.refusal) {
        EXPECT_TRUE(is_error(outcome, ErrorKind::Corrupt, c.refusal)) << repair;
      } else {
        EXPECT_TRUE(outcome) << repair << ": " << outcome.error().text();
        EXPECT_TRUE(ntfs_test::open_memory(r->device->image()));
      }
    }
  }
}

TEST(JournalFile, InUseIsRefused) {
  auto m = ntfs_test::open_session<ntfs_test::MemoryDevice>(kVolume);
  REQUIRE_VOLUME(m);
  Volume& v = *m->volume;
  const uint64_t record = v.writing.journal->file_record();
  EXPECT_TRUE(is_error(v.refuse_journal_file(record), ErrorKind::Unsupported, kJournalFileInUse));
  EXPECT_TRUE(v.refuse_journal_file(kRootRecord));
}

// Layout rules on hand-built records of a 4 KiB-cluster volume of 1024
// clusters.
TEST(JournalFile, LayoutRules) {
  ntfs_test::SyntheticVolume s;
  auto m = ntfs_test::open_memory(s.image);
  ASSERT_TRUE(m) << m.error().text();
  Volume& v = *m->volume;
  using ntfs_test::ok;
  using ntfs_test::SyntheticVolume;
  auto data = [&](std::vector<runlist::Run> runs, uint64_t bytes, uint16_t flags = 0) {
    auto a = ok(attribute::build_non_resident(kTypeData, "", 1, runs, s.sizes(bytes)));
    bytes::store_u16(a.data() + attribute::kFlagsOffset, flags);
    return a;
  };
  const uint64_t k64 = 65536;
  struct Case {
    const char* what;
    std::vector<std::vector<uint8_t>> attributes;
    ErrorKind kind;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"sparse run", {data({SyntheticVolume::run(100, 8), {std::nullopt, 8, 8}}, 2 * k64)},
       ErrorKind::Unsupported, kJournalFileLayout},
      {"shorter than 64 KiB", {data({SyntheticVolume::run(100, 15)}, 15 * 4096)},
       ErrorKind::Unsupported, kJournalFileLayout},
      {"compressed", {data({SyntheticVolume::run(100, 16)}, k64, 1)}, ErrorKind::Unsupported,
       kJournalFileLayout},
      {"resident", {ok(attribute::build_resident(kTypeData, "", std::vector<uint8_t>(16), 1, false))},
       ErrorKind::Unsupported, kJournalFileLayout},
      {"attribute list",
       {ok(attribute::build_resident(attribute::kTypeAttributeList, "", {}, 0, false)),
        data({SyntheticVolume::run(100, 16)}, k64)},
       ErrorKind::Unsupported, kJournalFileLayout},
      {"past the last cluster", {data({SyntheticVolume::run(1020, 16)}, k64)}, ErrorKind::Corrupt,
       kJournalFileOutsideVolume},
      // Its own writes would land on metadata.
      {"over the boot sector", {data({SyntheticVolume::run(0, 16)}, k64)}, ErrorKind::Corrupt,
       kJournalFileOverMetadata},
      {"over $MFT", {data({SyntheticVolume::run(v.boot().mft_lcn, 16)}, k64)}, ErrorKind::Corrupt,
       kJournalFileOverMetadata},
      {"over the mirror", {data({SyntheticVolume::run(v.boot().mftmirr_lcn, 16)}, k64)}, ErrorKind::Corrupt,
       kJournalFileOverMetadata},
      {"over itself", {data({SyntheticVolume::run(100, 8), SyntheticVolume::run(104, 8, 8)}, k64)},
       ErrorKind::Corrupt, kJournalFileOverMetadata},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(is_error(v.journal_layout(s.record(40, c.attributes)), c.kind, c.message));
  }
  auto directory = s.record(40, {data({SyntheticVolume::run(100, 16)}, k64)}, true);
  EXPECT_TRUE(is_error(v.journal_layout(directory), ErrorKind::Unsupported, kJournalFileLayout));
  auto extents = v.journal_layout(
      s.record(40, {data({SyntheticVolume::run(100, 8), SyntheticVolume::run(300, 8, 8)}, k64)}));
  ASSERT_TRUE(extents) << extents.error().text();
  ASSERT_EQ(extents->size(), 2u);
  EXPECT_EQ((*extents)[1].device_offset, 300u * 4096);
  EXPECT_EQ((*extents)[1].length, 8u * 4096);
}

// Sessions on every geometry: the result mounts in ntfs-3g and reads as
// before; a session left open is dirty for ntfs-3g and for the write check,
// and the recovery clears it.
TEST(Session, EveryGeometryIsCleanForNtfs3g) {
  if (!ntfs_test::ntfs_tools_present()) {
    if (ntfs_test::running_under_ci()) FAIL() << "ntfs-3g tools missing";
    GTEST_SKIP() << "ntfs-3g tools missing";
  }
  for (const char* name : kGeometries) {
    SCOPED_TRACE(name);
    auto m = ntfs_test::open_session<ntfs_test::MemoryDevice>(name);
    REQUIRE_VOLUME(m);
    Volume& v = *m->volume;
    const auto manifest = ntfs_test::load_manifest(name);
    for (const auto& row : manifest.rows) {
      if (row.kind != "file" && row.kind != "dir") continue;
      auto record = v.read_record(row.mft);
      ASSERT_TRUE(record);
      ASSERT_TRUE(v.write_record(*record));
    }
    ASSERT_TRUE(v.commit());
    const auto open = m->device->image();
    ASSERT_TRUE(v.mark_clean());

    ntfs_test::TempImage clean(m->device->image());
    EXPECT_EQ(ntfs_test::volume_flags(clean.path()), "0x0000")
        << ntfs_test::run_tool("ntfsinfo -m " + clean.path()).output;
    auto check = ntfs_test::run_tool("ntfsfix -n " + clean.path());
    EXPECT_EQ(check.status, 0) << check.output;
    if (ntfs_test::fuse_present()) {
      auto read = ntfs_test::with_ntfs3g_mount(
          clean.path(), "find \"$MNT\" -type f -exec cat {} + > /dev/null && touch \"$MNT/new.txt\"");
      EXPECT_EQ(read.status, 0) << read.output;
    }
    auto remounted = ntfs_test::open_memory(m->device->image());
    ASSERT_TRUE(remounted);
    for (const auto& row : manifest.rows) {
      if (row.kind != "file" || row.fnv1a64 == "-" || row.path.find(':') != std::string::npos) continue;
      auto record = remounted->volume->read_record(row.mft);
      auto data = remounted->volume->open_data(*record);
      ASSERT_TRUE(data && *data) << row.path;
      auto bytes = remounted->volume->read_whole(**data, 1 << 26, "size");
      ASSERT_TRUE(bytes) << row.path;
      EXPECT_EQ(ntfs_test::fnv1a64(*bytes), row.fnv1a64) << row.path;
    }

    ntfs_test::TempImage left_open(open);
    EXPECT_TRUE(ntfs_test::volume_flags(left_open.path()).starts_with("0x0001"));
    auto dirty = ntfs_test::open_memory(open);
    ASSERT_TRUE(dirty);
    EXPECT_TRUE(is_error(dirty->volume->check_writable(false), ErrorKind::NotSafeToWrite, kMarkedDirty));
    ASSERT_TRUE(dirty->volume->recover());
    EXPECT_TRUE(dirty->volume->check_writable(false));
    ntfs_test::TempImage recovered(dirty->device->image());
    EXPECT_EQ(ntfs_test::volume_flags(recovered.path()), "0x0000");
  }
}

}  // namespace
