// Device I/O, the write paths, run-list writes and the $MFT record cache.
#include "volume/volume.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/bytes.h"
#include "journal/journal.h"
#include "volume/mount.h"

namespace ntfs_core::volume {

using bytes::checked_add;
using bytes::checked_mul;
using record::FileRecord;

namespace {

// Any failed device or journal write latches the device-failed flag.
Status write_failed(Volume& v, int32_t number) {
  v.device_failed = true;
  return fail(Error::from_write_errno(number));
}

Status device_write(Volume& v, uint64_t offset, std::span<const uint8_t> bytes) {
  int32_t rc = v.device_.write(offset, bytes.data(), bytes.size());
  return rc == 0 ? Status() : write_failed(v, rc);
}

Result<filename::FileName> file_name_value(const attribute::Attribute& a) {
  auto value = NTFS_TRY(a.resident_value());
  return filename::FileName::parse(value);
}

}  // namespace

Volume::Volume(BlockDevice& device, const boot::BootSector& boot)
    : device_(device), boot_(boot), mft_runs(std::make_shared<const RunList>()) {}

Volume::~Volume() = default;

// ---- Device I/O ----

Status Volume::device_read(uint64_t offset, std::span<uint8_t> buffer) {
  int32_t rc = device_.read(offset, buffer.data(), buffer.size());
  if (rc != 0) return fail(Error::device(rc));
  std::shared_lock lock(journal_lock);
  if (journal) journal->patch_read(offset, buffer);
  return {};
}

Status Volume::write_direct(uint64_t offset, std::span<const uint8_t> bytes) {
  {
    std::unique_lock lock(journal_lock);
    // A record of the current chain that holds older bytes of this range is
    // checkpointed first, so that no replay can put them back over this write.
    if (journal) {
      if (auto r = journal->prepare_direct(device_, offset, bytes); !r)
        return write_failed(*this, r.error());
    }
  }
  return device_write(*this, offset, bytes);
}

Status Volume::write_staged(uint64_t offset, std::span<const uint8_t> bytes) {
  if (direct_writes) return write_direct(offset, bytes);
  std::unique_lock lock(journal_lock);
  if (!journal) {
    lock.unlock();
    return device_write(*this, offset, bytes);
  }
  if (journal->has_room(bytes.size())) {
    journal->insert(offset, bytes);
    return {};
  }
  if (auto r = journal->commit(device_); !r) return write_failed(*this, r.error());
  if (auto r = journal->checkpoint(device_); !r) return write_failed(*this, r.error());
  if (journal->has_room(bytes.size())) {
    journal->insert(offset, bytes);
    return {};
  }
  // Too large for even an empty journal: it goes straight to the device, after
  // the record chain has been ended so that no replay can cover it.
  if (auto r = journal::erase(device_, journal->extents()); !r)
    return write_failed(*this, r.error());
  lock.unlock();
  if (int32_t rc = device_.flush(); rc != 0) return write_failed(*this, rc);
  return device_write(*this, offset, bytes);
}

Status Volume::write_runs(std::span<const runlist::Run> runs, uint64_t offset,
                          std::span<const uint8_t> bytes) {
  return write_stream_runs(runs, offset, bytes, false);
}

Status Volume::write_stream_runs(std::span<const runlist::Run> runs, uint64_t offset,
                                 std::span<const uint8_t> bytes, bool direct) {
  const uint64_t cs = cluster_size();
  size_t i = 0;
  size_t done = 0;
  while (done < bytes.size()) {
    auto p = checked_add(offset, done);
    if (!p) return corrupt(kWritePastEndOfRunlist);
    uint64_t end = 0;  // byte just past the first run that ends above p
    for (;; ++i) {
      if (i == runs.size()) return corrupt(kWritePastEndOfRunlist);
      auto end_vcn = checked_add(runs[i].vcn, runs[i].length);
      auto end_byte = end_vcn ? checked_mul(*end_vcn, cs) : std::nullopt;
      if (!end_byte) return corrupt(kRunOutsideVolume);
      if (*end_byte > *p) {
        end = *end_byte;
        break;
      }
    }
    const runlist::Run& run = runs[i];
    const uint64_t start = run.vcn * cs;  // at most `end`: cannot wrap
    if (*p < start) return corrupt(kGapInRunlist);
    if (!run.lcn) return unsupported(kWriteIntoSparseRange);
    auto base = *run.lcn >= 0 ? checked_mul(uint64_t(*run.lcn), cs) : std::nullopt;
    auto at = base ? checked_add(*base, *p - start) : std::nullopt;
    if (!at) return corrupt(kRunOutsideVolume);
    auto piece = bytes.subspan(done, size_t(std::min<uint64_t>(bytes.size() - done, end - *p)));
    NTFS_TRY_STATUS(direct ? write_direct(*at, piece) : write_staged(*at, piece));
    done += piece.size();
  }
  return {};
}

SharedRuns Volume::clone_mft_runs() const {
  std::shared_lock lock(mft_runs_lock);
  return mft_runs;
}

// ---- MFT records ----

Result<FileRecord> Volume::read_mirror_record(uint64_t number) {
  const uint64_t size = record_size();
  auto base = checked_mul(boot_.mftmirr_lcn, cluster_size());
  auto at = base ? checked_mul(number, size) : std::nullopt;
  auto offset = at ? checked_add(*base, *at) : std::nullopt;
  if (!offset) return corrupt(kRunOutsideVolume);
  std::vector<uint8_t> buffer(size);
  NTFS_TRY_STATUS(device_read(*offset, buffer));
  return FileRecord::parse(std::move(buffer), number);
}

Result<FileRecord> Volume::read_record(uint64_t number) {
  const uint64_t size = record_size();
  if (number >= record_count()) return fail(Error::not_found());
  const uint64_t position = number * size;  // below mft_size: cannot wrap

  if (kMftChunkSize % size != 0) {
    std::vector<uint8_t> buffer(size);
    NTFS_TRY_STATUS(read_runs(*clone_mft_runs(), position, buffer));
    return FileRecord::parse(std::move(buffer), number);
  }

  const uint64_t chunk = position / kMftChunkSize;
  const uint64_t within = position % kMftChunkSize;
  Block block;
  {
    std::lock_guard lock(mft_chunks_lock);
    if (auto it = mft_chunks.find(chunk); it != mft_chunks.end()) block = it->second;
  }
  std::vector<uint8_t> buffer;
  if (!block) {
    // A miss in the chunk that missed last, or the one after it, is a scan:
    // read and keep the whole chunk. Any other miss (stat of directory
    // entries in name order jumps across $MFT) reads just the record, so a
    // random walk costs one record per miss rather than 64 KiB.
    const uint64_t previous = last_missed_chunk.exchange(chunk);
    if (chunk != previous && chunk != previous + 1) {
      buffer.resize(size);
      NTFS_TRY_STATUS(read_runs(*clone_mft_runs(), position, buffer));
    } else {
      const uint64_t start = chunk * kMftChunkSize;
      auto bytes = std::make_shared<std::vector<uint8_t>>(std::min(kMftChunkSize, mft_size_ - start));
      NTFS_TRY_STATUS(read_runs(*clone_mft_runs(), start, *bytes));
      block = std::move(bytes);
      std::lock_guard lock(mft_chunks_lock);
      if (mft_chunks.size() >= kMftChunkLimit) mft_chunks.clear();
      mft_chunks.insert_or_assign(chunk, block);
    }
  }
  if (block) {
    if (!bytes::fits(block->size(), within, size)) return corrupt(kMftShorterThanItsSize);
    buffer.assign(block->begin() + ptrdiff_t(within), block->begin() + ptrdiff_t(within + size));
  }
  auto parsed = FileRecord::parse(std::move(buffer), number);
  if (!parsed && number < kMirroredRecords && parsed.error().kind() == ErrorKind::Corrupt)
    return read_mirror_record(number);
  return parsed;
}

// ---- Record images ----

Result<uint16_t> record_sequence(std::span<const uint8_t> image) {
  return bytes::u16_at(image, record::kSequenceOffset);
}

Result<std::vector<uint8_t>> copy_range(std::span<const uint8_t> image, size_t a, size_t b) {
  if (b < a || b > image.size()) return corrupt(record::kRecordPatchOutOfRange);
  return std::vector<uint8_t>(image.begin() + ptrdiff_t(a), image.begin() + ptrdiff_t(b));
}

Result<filename::FileName> first_file_name(const FileRecord& record) {
  auto it = record.attributes();
  while (auto next = it.next()) {
    if (!*next) return fail(next->error());
    if ((*next)->type_code == kTypeFileName) return file_name_value(**next);
  }
  return corrupt(kRecordHasNoFileName);
}

// Through open_stream: with an attribute list, the first $FILE_NAME entry in
// list order is opened from whichever record holds it.
Result<filename::FileName> Volume::first_file_name(const FileRecord& record) {
  auto stream = NTFS_TRY(open_stream(record, kTypeFileName, ""));
  if (!stream) return corrupt(kRecordHasNoFileName);
  const auto* value = stream->resident();
  if (value == nullptr) return corrupt(attribute::kExpectedResident);
  return filename::FileName::parse(value->value);
}

}  // namespace ntfs_core::volume
