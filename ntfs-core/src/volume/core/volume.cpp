// Device I/O, the write paths, run-list writes and the $MFT record cache.
#include "volume/core/volume.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/bytes.h"
#include "journal/journal.h"
#include "volume/core/mount.h"
#include "volume/core/session.h"

namespace ntfs_core::volume {

using bytes::checked_add;
using bytes::checked_mul;
using record::FileRecord;

namespace {

// Any failed device or journal write latches the device-failed flag.
Status write_failed(Volume& v, int32_t number) {
  v.writing.device_failed = true;
  return fail(Error::from_write_errno(number));
}

Status device_write(Volume& v, uint64_t offset, std::span<const uint8_t> bytes) {
  int32_t rc = v.device_.write(offset, bytes.data(), bytes.size());
  if (rc == 0 && v.writing.write_through) rc = v.device_.flush();
  return rc == 0 ? Status() : write_failed(v, rc);
}

// A staged write that goes to the device because no journal can take it: a
// rollback of the operation cannot take it back.
Status unjournaled_write(Volume& v, uint64_t offset, std::span<const uint8_t> bytes) {
  if (v.writing.savepoints > 0) ++v.writing.unjournaled;
  return device_write(v, offset, bytes);
}

Status refuse_when_device_ahead(const Volume& v) {
  if (v.writing.device_ahead) return fail(Error::not_safe_to_write(kPartialChangeNeedsRepair));
  return {};
}

}  // namespace

Volume::Volume(BlockDevice& device, const boot::BootSector& boot)
    : device_(device, cache), boot_(boot), mft_(std::make_shared<const MftLayout>()) {}

Volume::~Volume() = default;

void Volume::unload_metadata() {
  cache.clear();
  {
    std::lock_guard lock(mft_bitmap.lock);
    mft_bitmap.unload();
  }
  std::lock_guard lock(clusters.lock);
  clusters.unload();
}

// ---- Device I/O ----

void Volume::overlay(uint64_t offset, std::span<uint8_t> buffer) const {
  std::shared_lock lock(writing.journal_lock);
  if (writing.journal) writing.journal->patch_read(offset, buffer);
}

Status Volume::device_read(uint64_t offset, std::span<uint8_t> buffer) {
  int32_t rc = device_.read(offset, buffer.data(), buffer.size());
  if (rc != 0) return fail(Error::device(rc));
  overlay(offset, buffer);
  return {};
}

void Volume::forget_files_at(uint64_t offset, uint64_t length) {
  if (length == 0 || (cache.streams.empty() && cache.security.empty() && cache.listed_stats.empty()))
    return;
  const uint64_t cs = cluster_size(), rs = record_size();
  const uint64_t end = checked_add(offset, length).value_or(UINT64_MAX);
  const SharedMftLayout layout = mft();
  for (const auto& run : layout->runs) {
    if (!run.lcn || *run.lcn < 0) continue;
    const auto start = checked_mul(uint64_t(*run.lcn), cs);
    const auto size = checked_mul(run.length, cs);
    const auto stream_start = checked_mul(run.vcn, cs);
    const auto run_end = start && size ? checked_add(*start, *size) : std::nullopt;
    if (!run_end || !stream_start) continue;  // such runs were refused when $MFT was read
    const uint64_t lo = std::max(offset, *start), hi = std::min(end, *run_end);
    if (lo >= hi) continue;
    const auto first = checked_add(*stream_start, lo - *start);
    const auto last = checked_add(*stream_start, hi - *start - 1);
    if (!first || !last) continue;
    cache.streams.forget(*first / rs, *last / rs);
    cache.security.forget(*first / rs, *last / rs);
    cache.listed_stats.forget(*first / rs, *last / rs);
  }
}

Status Volume::write_direct(uint64_t offset, std::span<const uint8_t> bytes) {
  NTFS_TRY_STATUS(refuse_when_device_ahead(*this));
  forget_files_at(offset, bytes.size());
  cache.staged(offset, bytes.size());
  {
    std::unique_lock lock(writing.journal_lock);
    // A record of the current chain that holds older bytes of this range is
    // checkpointed first, so that no replay can put them back over this write.
    if (auto& journal = writing.journal) {
      if (auto r = journal->prepare_direct(device_, offset, bytes); !r)
        return write_failed(*this, r.error());
    }
  }
  return device_write(*this, offset, bytes);
}

Status Volume::write_staged(uint64_t offset, std::span<const uint8_t> bytes) {
  if (writing.direct_writes) return write_direct(offset, bytes);
  NTFS_TRY_STATUS(refuse_when_device_ahead(*this));
  forget_files_at(offset, bytes.size());
  cache.staged(offset, bytes.size());
  std::unique_lock lock(writing.journal_lock);
  auto& journal = writing.journal;
  if (!journal) {
    lock.unlock();
    return unjournaled_write(*this, offset, bytes);
  }
  // The room the refresh of the marked entries will take at the commit is
  // held back.
  const auto held = checked_add(uint64_t(bytes.size()), stale_entries_reserve());
  if (held && journal->has_room(*held)) {
    journal->insert(offset, bytes);
    return {};
  }
  // An operation never commits part of itself while earlier work is staged:
  // it fails whole, and its caller commits and runs it again. Only one that
  // began on an empty journal and outgrew it goes on, with its session block
  // closed until all of it is home: a power cut in between leaves part of it
  // on disk, which only a repair may judge.
  if (writing.savepoints > 0 && !writing.began_on_empty_journal) return fail(Error::no_space());
  if (writing.savepoints > 0) {
    if (!writing.spilled) {
      if (auto r = ntfs_core::journal::write_session(device_, journal->extents(), journal->serial(), false); !r)
        return write_failed(*this, r.error());
      if (int32_t rc = device_.flush(); rc != 0) return write_failed(*this, rc);
      writing.spilled = true;
    }
    ++writing.unjournaled;
  }
  if (auto r = journal->commit(device_); !r) return write_failed(*this, r.error());
  if (auto r = journal->checkpoint(device_); !r) return write_failed(*this, r.error());
  if (journal->has_room(bytes.size())) {
    journal->insert(offset, bytes);
    return {};
  }
  // Too large for even an empty journal: it goes straight to the device, after
  // the record chain has been ended so that no replay can cover it.
  if (auto r = ntfs_core::journal::erase(device_, journal->extents()); !r)
    return write_failed(*this, r.error());
  lock.unlock();
  if (int32_t rc = device_.flush(); rc != 0) return write_failed(*this, rc);
  return device_write(*this, offset, bytes);
}

uint64_t Volume::direct_threshold() const {
  std::shared_lock lock(writing.journal_lock);
  if (!writing.journal) return kDirectWriteThreshold;
  return std::min(kDirectWriteThreshold, writing.journal->capacity() / 4);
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

Status Volume::zero_direct(std::span<const runlist::Run> runs, uint64_t offset, uint64_t length) {
  constexpr uint64_t kZeroPiece = uint64_t(1) << 20;
  // The same bytes for every piece and every call: made once.
  static const std::vector<uint8_t> zeros(size_t(kZeroPiece), 0);
  for (uint64_t done = 0; done < length;) {
    const size_t n = size_t(std::min<uint64_t>(zeros.size(), length - done));
    NTFS_TRY_STATUS(write_stream_runs(runs, offset + done, std::span(zeros).first(n), true));
    done += n;
  }
  return {};
}

SharedMftLayout Volume::mft() const {
  std::shared_lock lock(mft_lock_);
  return mft_;
}

SharedRuns Volume::clone_mft_runs() const {
  auto layout = mft();
  return SharedRuns(layout, &layout->runs);
}

void Volume::replace_mft(MftLayout layout) {
  restore_mft(std::make_shared<const MftLayout>(std::move(layout)));
}

void Volume::restore_mft(SharedMftLayout layout) {
  std::unique_lock lock(mft_lock_);
  mft_ = std::move(layout);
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

namespace {

// Copies the pieces' device bytes from `cache` into `out` (sparse pieces as
// zeros); false when any mapped piece is missing.
bool copy_cached(const BlockCache& cache, std::span<const Piece> pieces, std::span<uint8_t> out) {
  size_t done = 0;
  for (const auto& piece : pieces) {
    auto part = out.subspan(done, size_t(piece.length));
    if (!piece.device)
      std::fill(part.begin(), part.end(), uint8_t(0));
    else if (!cache.copy(*piece.device, part))
      return false;
    done += part.size();
  }
  return true;
}

// Reads the pieces' device bytes (sparse pieces as zeros), no overlay.
Status read_pieces(BlockDevice& device, std::span<const Piece> pieces, std::span<uint8_t> out) {
  size_t done = 0;
  for (const auto& piece : pieces) {
    auto part = out.subspan(done, size_t(piece.length));
    if (!piece.device) {
      std::fill(part.begin(), part.end(), uint8_t(0));
    } else if (int32_t rc = device.read(*piece.device, part.data(), part.size()); rc != 0) {
      return fail(Error::device(rc));
    }
    done += part.size();
  }
  return {};
}

}  // namespace

Status Volume::load_mft_chunk(const MftLayout& layout, uint64_t chunk) {
  const auto start = checked_mul(chunk, kMftChunkSize);
  if (!start || *start >= layout.size) return fail(Error::not_found());
  const auto chunk_pieces =
      NTFS_TRY(map_runs(layout.runs, *start, std::min(kMftChunkSize, layout.size - *start)));
  for (const auto& piece : chunk_pieces) {
    if (!piece.device) continue;
    std::vector<uint8_t> bytes(piece.length);
    NTFS_TRY_STATUS(read_pieces(device_, std::span(&piece, 1), bytes));
    cache.records.insert(*piece.device, std::move(bytes));
  }
  return {};
}

Result<FileRecord> Volume::read_record(uint64_t number) {
  const uint64_t size = record_size();
  const SharedMftLayout layout = mft();
  if (number >= layout->size / size) return fail(Error::not_found());
  const uint64_t position = number * size;  // below the $MFT size: cannot wrap
  std::vector<uint8_t> buffer(size);

  if (kMftChunkSize % size != 0) {
    NTFS_TRY_STATUS(read_runs(layout->runs, position, buffer));
    return FileRecord::parse(std::move(buffer), number);
  }

  // Most records lie in one run: no list of pieces is built for them.
  Piece single;
  std::vector<Piece> mapped;
  std::span<const Piece> pieces;
  if (const auto at = in_one_run(layout->runs, position, size, cluster_size())) {
    single = Piece{*at, size};
    pieces = std::span(&single, 1);
  } else {
    mapped = NTFS_TRY(map_runs(layout->runs, position, size));
    pieces = mapped;
  }
  if (!copy_cached(cache.records, pieces, buffer)) {
    // A miss in the chunk that missed last, or the one after it, is a scan:
    // read and keep the whole chunk. Any other miss (stat of directory
    // entries in name order jumps across $MFT) reads just the record, so a
    // random walk costs one record per miss rather than 64 KiB.
    const uint64_t chunk = position / kMftChunkSize;
    const uint64_t previous = cache.last_missed_chunk.exchange(chunk);
    if (chunk == previous || chunk == previous + 1) NTFS_TRY_STATUS(load_mft_chunk(*layout, chunk));
    if (!copy_cached(cache.records, pieces, buffer))
      NTFS_TRY_STATUS(read_pieces(device_, pieces, buffer));
  }
  size_t done = 0;
  for (const auto& piece : pieces) {
    if (piece.device) overlay(*piece.device, std::span(buffer).subspan(done, piece.length));
    done += piece.length;
  }

  auto parsed = FileRecord::parse(std::move(buffer), number);
  if (!parsed && number < kMirroredRecords && parsed.error().kind() == ErrorKind::Corrupt)
    return read_mirror_record(number);
  return parsed;
}

std::optional<uint64_t> in_one_run(std::span<const runlist::Run> runs, uint64_t offset,
                                   uint64_t length, uint64_t cluster_size) {
  auto end_byte = [cluster_size](const runlist::Run& r) {
    const auto end = checked_add(r.vcn, r.length);
    return end ? checked_mul(*end, cluster_size) : std::nullopt;
  };
  auto it = std::partition_point(runs.begin(), runs.end(), [&](const runlist::Run& r) {
    return end_byte(r).value_or(UINT64_MAX) <= offset;
  });
  if (it == runs.end() || !it->lcn || *it->lcn < 0) return std::nullopt;
  const auto end = end_byte(*it);
  if (!end) return std::nullopt;
  const uint64_t start = it->vcn * cluster_size;  // at most `end`: cannot wrap
  if (offset < start || *end - offset < length) return std::nullopt;
  const auto base = checked_mul(uint64_t(*it->lcn), cluster_size);
  return base ? checked_add(*base, offset - start) : std::nullopt;
}

// ---- Record images ----

Result<uint16_t> record_sequence(std::span<const uint8_t> image) {
  return bytes::u16_at(image, record::kSequenceOffset);
}

Result<std::vector<uint8_t>> copy_range(std::span<const uint8_t> image, size_t a, size_t b) {
  if (b < a || b > image.size()) return corrupt(record::kRecordPatchOutOfRange);
  return std::vector<uint8_t>(image.begin() + ptrdiff_t(a), image.begin() + ptrdiff_t(b));
}

}  // namespace ntfs_core::volume
