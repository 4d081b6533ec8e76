// Writing a file's unnamed $DATA and setting its size: the test that a record
// may take the change, the rewrite of compressed and sparse data as plain
// data, the data pieces, and the times in $STANDARD_INFORMATION.
//
// Each change is all or nothing: it runs inside a savepoint, so a failure at
// any step (no space, a device error, a full record, the refresh of the
// parent directories' entries) leaves the records, both bitmaps and the
// journal's pending set as they were. What may stay behind are bytes written
// straight to the device into space that no record names yet (zero fills and
// new clusters), and data written over the file's own bytes before the
// failure; the caller's retry writes the same bytes again.
#include "volume/data/data_write.h"

#include <algorithm>

#include "base/bytes.h"
#include "volume/namespace/times.h"
#include "volume/core/volume.h"

namespace ntfs_core::volume {

using attribute::kTypeAttributeList;
using attribute::kTypeData;
using attribute::kTypeReparsePoint;
using bytes::checked_add;
using record::FileRecord;

namespace {

Status check_writes_enabled(const Volume& v) {
  if (!v.writing.writes_enabled) return fail(Error::not_safe_to_write(kWritesNotEnabled));
  return {};
}

// The data pieces of a write into the record's unnamed $DATA, which the
// resize before made large enough; the record image gets the new
// initialized size.
Status write_pieces(Volume& v, FileRecord& record, const DataLayout& layout, uint64_t offset,
                    std::span<const uint8_t> data) {
  const auto attribute = NTFS_TRY(check_resizable(record));
  const uint64_t end = offset + data.size();  // checked by the caller
  if (!attribute.is_non_resident) {
    const auto [start, stop] = NTFS_TRY(attribute.resident_range());
    if (end > stop - start) return corrupt(bytes::kFieldOutOfBounds);
    return record.patch(start + size_t(offset), start + size_t(end), data);
  }
  const auto nr = NTFS_TRY(attribute.non_resident());
  const RunList& runs = layout.full_runs ? *layout.full_runs : nr.runs;
  const uint64_t initialized = nr.initialized_size;
  // The gap lies past the initialized size: nothing reads it until the record
  // that moves the initialized size is written, so it goes straight to the
  // device rather than through the journal.
  if (initialized < offset) NTFS_TRY_STATUS(v.zero_direct(runs, initialized, offset - initialized));

  // A short write that ends past the initialized size inside a cluster also
  // zeroes the rest of that cluster, in the same piece.
  const uint64_t cs = v.cluster_size();
  const uint64_t pad = (cs - end % cs) % cs;
  if (data.size() <= v.direct_threshold() && end >= initialized && pad != 0 &&
      end + pad <= nr.allocated_size) {
    std::vector<uint8_t> piece(data.begin(), data.end());
    piece.resize(piece.size() + size_t(pad), 0);
    NTFS_TRY_STATUS(
        v.write_stream_runs(runs, offset, piece, piece.size() > v.direct_threshold()));
  } else {
    NTFS_TRY_STATUS(v.write_stream_runs(runs, offset, data, data.size() > v.direct_threshold()));
  }
  if (initialized >= end) return {};
  const auto image =
      NTFS_TRY(attribute.with_runs(nr.runs, {nr.allocated_size, nr.data_size, end}));
  return record.replace_attribute(attribute.offset, attribute.offset + attribute.bytes.size(), image);
}

}  // namespace

Status touch_after_write(FileRecord& record, uint64_t now) {
  NTFS_TRY_STATUS(patch_times(record, TimePatch{std::nullopt, now, now, now}));
  return change_file_attributes(record, kAttributeArchive, 0);
}

Result<FileRecord> Volume::open_for_change(uint64_t number) {
  NTFS_TRY_STATUS(check_writes_enabled(*this));
  NTFS_TRY_STATUS(refuse_journal_file(number));
  auto record = NTFS_TRY(read_record(number));
  if (!record.is_in_use() || record.is_directory() || record.base_reference() != 0)
    return fail(Error::not_found());
  auto file = NTFS_TRY(view(record));
  if (!NTFS_TRY(file.find_all(kTypeReparsePoint, u"", true)).empty())
    return unsupported(kWriteToReparsePoint);
  return record;
}

Status Volume::write_non_resident(const Stream& stream, uint64_t offset,
                                  std::span<const uint8_t> data) {
  NTFS_TRY_STATUS(check_writes_enabled(*this));
  if (attribute::is_compressed(stream.flags) || (stream.flags & attribute::kFlagEncrypted))
    return unsupported(kWriteToCompressedOrEncrypted);
  const auto* nr = stream.non_resident();
  if (!nr) return unsupported(kWriteToResident);
  const auto end = checked_add(offset, data.size());
  if (!end) return unsupported(kWritePastEnd);
  if (*end > nr->initialized_size) return unsupported(kWritePastInitialized);
  return write_stream_runs(nr->runs, offset, data, data.size() > direct_threshold());
}

Status Volume::unpack_for_write(FileRecord& record, uint64_t limit) {
  const auto data = NTFS_TRY(record.find(kTypeData, ""));
  if (!data || !data->is_non_resident) return {};
  if (!attribute::is_compressed(data->flags) && !(data->flags & attribute::kFlagSparse)) return {};
  if (data->flags & attribute::kFlagEncrypted) return unsupported(kWriteToEncryptedFile);
  if (NTFS_TRY(record.find(kTypeAttributeList, ""))) return unsupported(kRewriteSpreadOverRecords);
  const Stream old = NTFS_TRY(non_resident_stream(*data));
  const auto& nr = *old.non_resident();
  const uint64_t size = std::min(limit, nr.data_size);
  const uint64_t copy = std::min(size, nr.initialized_size);
  if (copy > kRewriteCap) return unsupported(kRewriteTooLarge);
  std::vector<allocator::Extent> old_extents;
  for (const auto& run : nr.runs)
    if (run.lcn) old_extents.emplace_back(uint64_t(*run.lcn), run.length);

  auto sp = NTFS_TRY(savepoint());
  const uint64_t cs = cluster_size();
  const uint64_t clusters = size / cs + (size % cs != 0);
  std::vector<allocator::Extent> claimed;
  RunList runs;
  std::vector<uint8_t> image;
  if (clusters > 0) {
    claimed = NTFS_TRY(claim_clusters(clusters));
    runs = to_runs({}, claimed);
    image = NTFS_TRY(
        attribute::build_non_resident(kTypeData, "", data->id, runs, {clusters * cs, size, copy}));
  } else {
    image = NTFS_TRY(attribute::build_resident(kTypeData, "", {}, data->id, false));
  }
  if (auto placed = record.replace_attribute(data->offset, data->offset + data->bytes.size(), image);
      !placed) {
    if (placed.error().kind() == ErrorKind::Unsupported) return unsupported(kNoRoomToRewrite);
    return placed;
  }
  NTFS_TRY_STATUS(
      change_file_attributes(record, 0, kFileAttributeSparse | kFileAttributeCompressed));

  if (clusters > 0) {
    NTFS_TRY_STATUS(with_allocator(
        [&](allocator::Allocator&, const RunList&) { return flush_bitmap(claimed); }));
    std::vector<uint8_t> buffer(static_cast<size_t>(kDataPiece), 0);
    for (uint64_t pos = 0; pos < copy;) {
      const size_t n = size_t(std::min(kDataPiece, copy - pos));
      if (NTFS_TRY(read_stream(old, pos, std::span(buffer).first(n))) < n)
        return corrupt(kRewriteShortData);
      // The last piece ends on a cluster boundary, so the rest of its cluster
      // reads as zeros.
      size_t w = n;
      if (pos + n == copy) {
        w = size_t(std::min<uint64_t>(buffer.size(), (n + cs - 1) / cs * cs));
        std::fill(buffer.begin() + ptrdiff_t(n), buffer.begin() + ptrdiff_t(w), uint8_t(0));
      }
      NTFS_TRY_STATUS(write_stream_runs(runs, pos, std::span(buffer).first(w), w > direct_threshold()));
      pos += n;
    }
  }
  NTFS_TRY_STATUS(write_record(record));
  NTFS_TRY_STATUS(release_and_flush(old_extents));
  sp.keep();
  return {};
}

Status Volume::write_file(uint64_t number, uint64_t offset, std::span<const uint8_t> data,
                          uint64_t now) {
  auto record = NTFS_TRY(open_for_change(number));
  const auto end = checked_add(offset, data.size());
  if (!end || *end > kLargestFileSize) return unsupported(kFileSize);
  NTFS_TRY_STATUS(begin_modification());
  auto sp = NTFS_TRY(savepoint());
  if (NTFS_TRY(write_sparse(record, offset, data, now))) {
    sp.keep();
    return {};
  }
  NTFS_TRY_STATUS(unpack_for_write(record, UINT64_MAX));

  DataLayout layout;
  if (NTFS_TRY(record.find(kTypeAttributeList, ""))) {
    auto file = NTFS_TRY(view(record));
    const auto stream = NTFS_TRY(open_stream(file, kTypeData, ""));
    if (!stream) return fail(Error::not_found());
    const auto* nr = stream->non_resident();
    if (nr && *end <= nr->initialized_size) {
      // Inside the initialized part: no size changes, only the base record.
      NTFS_TRY_STATUS(write_non_resident(*stream, offset, data));
      NTFS_TRY_STATUS(touch_after_write(record, now));
      NTFS_TRY_STATUS(write_record(record));
      NTFS_TRY_STATUS(note_parent_entries(record));
      sp.keep();
      return {};
    }
    layout = NTFS_TRY(resize_data(record, std::max(stream->size(), *end)));
  } else {
    const auto attribute = NTFS_TRY(check_resizable(record));
    if (*end > NTFS_TRY(attribute.data_size())) {
      auto resized = resize_data(record, *end);
      if (!resized && resized.error().kind() == ErrorKind::NoSpace &&
          NTFS_TRY(grow_as_sparse(record, *end)) && NTFS_TRY(write_sparse(record, offset, data, now))) {
        sp.keep();
        return {};
      }
      layout = NTFS_TRY(std::move(resized));
    }
  }
  NTFS_TRY_STATUS(write_pieces(*this, record, layout, offset, data));
  NTFS_TRY_STATUS(touch_after_write(record, now));
  NTFS_TRY_STATUS(apply_layout(record, layout));
  NTFS_TRY_STATUS(note_parent_entries(record));
  sp.keep();
  return {};
}

Status Volume::set_size(uint64_t number, uint64_t size, uint64_t now) {
  auto record = NTFS_TRY(open_for_change(number));
  if (size > kLargestFileSize) return unsupported(kFileSize);
  NTFS_TRY_STATUS(begin_modification());
  auto sp = NTFS_TRY(savepoint());
  if (NTFS_TRY(resize_sparse(record, size, now))) {
    sp.keep();
    return {};
  }
  NTFS_TRY_STATUS(unpack_for_write(record, size));
  auto resized = resize_data(record, size);
  if (!resized && resized.error().kind() == ErrorKind::NoSpace &&
      NTFS_TRY(grow_as_sparse(record, size)) && NTFS_TRY(resize_sparse(record, size, now))) {
    sp.keep();
    return {};
  }
  const auto layout = NTFS_TRY(std::move(resized));
  NTFS_TRY_STATUS(touch_after_write(record, now));
  NTFS_TRY_STATUS(apply_layout(record, layout));
  NTFS_TRY_STATUS(note_parent_entries(record));
  sp.keep();
  return {};
}

}  // namespace ntfs_core::volume
