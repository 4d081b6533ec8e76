// Writes and size changes of sparse files that stay sparse: a write claims
// clusters only for the holes it reaches, growing adds a hole, shrinking
// gives back the clusters past the new end. Clusters that were holes read as
// zeros wherever the write does not cover them.
//
// Only a sparse, not compressed or encrypted $DATA is changed here. Its runs
// stay in the base record while they fit there (resident named streams move
// out for them first); else they spread over extension records under the
// attribute list, as a plain file's do. A plain file grows as a plain file, claiming its new
// clusters, unless the volume has too few of them: then it becomes sparse
// and grows by a hole, as other drivers make every file that grows so.
#include <algorithm>

#include "base/bytes.h"
#include "volume/data/data_write.h"
#include "volume/namespace/times.h"
#include "volume/core/volume.h"

namespace ntfs_core::volume {

using attribute::kTypeAttributeList;
using attribute::kTypeData;
using record::FileRecord;

namespace {

uint64_t clusters_for(uint64_t bytes, uint64_t cs) { return bytes / cs + (bytes % cs != 0); }

// Joins neighbours that are one run: two holes, or two mapped runs that
// continue each other on the device.
RunList joined(const RunList& runs) {
  RunList out;
  for (const auto& r : runs) {
    if (r.length == 0) continue;
    if (!out.empty()) {
      auto& last = out.back();
      const bool holes = !last.lcn && !r.lcn;
      const bool continues = last.lcn && r.lcn && *last.lcn + int64_t(last.length) == *r.lcn;
      if (holes || continues) {
        last.length += r.length;
        continue;
      }
    }
    out.push_back(r);
  }
  return out;
}

// The runs cut to `clusters`, or grown to it by a hole; the mapped clusters
// cut off are appended to `freed`.
RunList fitted(RunList runs, uint64_t clusters, std::vector<allocator::Extent>& freed) {
  uint64_t total = runlist::total_clusters(runs);
  while (total > clusters) {
    auto& last = runs.back();
    const uint64_t take = std::min(total - clusters, last.length);
    if (last.lcn) freed.emplace_back(uint64_t(*last.lcn) + last.length - take, take);
    last.length -= take;
    total -= take;
    if (last.length == 0) runs.pop_back();
  }
  if (total < clusters) runs.push_back(runlist::Run{std::nullopt, total, clusters - total});
  return joined(runs);
}

// The runs with every hole in [first, end) given clusters of its own.
struct Filled {
  RunList runs;
  std::vector<allocator::Extent> claimed;
  std::vector<std::pair<uint64_t, uint64_t>> claimed_vcns;  // (first VCN, count)

  bool is_new(uint64_t vcn) const {
    return std::any_of(claimed_vcns.begin(), claimed_vcns.end(),
                       [&](const auto& c) { return vcn >= c.first && vcn - c.first < c.second; });
  }
};

Result<Filled> fill_holes(Volume& v, const RunList& runs, uint64_t first, uint64_t end) {
  Filled f;
  const auto zone = v.mft_zone();
  for (const auto& r : runs) {
    const uint64_t r_end = r.vcn + r.length;  // checked against the volume by the caller
    if (r.lcn || r_end <= first || r.vcn >= end) {
      f.runs.push_back(r);
      continue;
    }
    const uint64_t lo = std::max(r.vcn, first), hi = std::min(r_end, end);
    if (r.vcn < lo) f.runs.push_back(runlist::Run{std::nullopt, r.vcn, lo - r.vcn});
    // Placed right after the clusters in front of it when they are free.
    std::optional<uint64_t> after;
    if (!f.runs.empty() && f.runs.back().lcn && f.runs.back().vcn + f.runs.back().length == lo)
      after = uint64_t(*f.runs.back().lcn) + f.runs.back().length;
    const auto extents = NTFS_TRY(v.with_allocator([&](allocator::Allocator& a, const RunList&) {
      return a.allocate(hi - lo, after, zone.first, zone.second);
    }));
    uint64_t vcn = lo;
    for (const auto& [lcn, count] : extents) {
      f.runs.push_back(runlist::Run{int64_t(lcn), vcn, count});
      vcn += count;
    }
    f.claimed.insert(f.claimed.end(), extents.begin(), extents.end());
    f.claimed_vcns.emplace_back(lo, hi - lo);
    if (hi < r_end) f.runs.push_back(runlist::Run{std::nullopt, hi, r_end - hi});
  }
  f.runs = joined(f.runs);
  return f;
}

// Zeros over the mapped parts of [offset, offset + length) of a stream: bytes
// past its initialized size that a write is about to bring inside it. Holes
// read as zeros already. Nothing reads these bytes before the record moves
// the initialized size, so they go straight to the device.
Status zero_mapped(Volume& v, const RunList& runs, uint64_t offset, uint64_t length) {
  const auto pieces = NTFS_TRY(v.map_runs(runs, offset, length));
  const std::vector<uint8_t> zeros(size_t(std::min<uint64_t>(kDataPiece, length)), 0);
  for (const auto& piece : pieces) {
    if (!piece.device) continue;
    for (uint64_t done = 0; done < piece.length;) {
      const size_t n = size_t(std::min<uint64_t>(zeros.size(), piece.length - done));
      NTFS_TRY_STATUS(v.write_direct(*piece.device + done, std::span(zeros).first(n)));
      done += n;
    }
  }
  return {};
}

// The sparse $DATA of a record that keeps it sparse, decoded, its runs (of
// every piece) checked against the volume.
struct SparseData {
  // The attribute, when it lies whole in the base record of a file without
  // a list.
  std::optional<attribute::Attribute> single;
  RunList runs;
  uint64_t data_size = 0;
  uint64_t initialized_size = 0;
};

Result<std::optional<SparseData>> open_sparse(Volume& v, const FileRecord& record) {
  if (NTFS_TRY(record.find(kTypeAttributeList, ""))) {
    const auto stream = NTFS_TRY(v.open_stream(record, kTypeData, ""));
    const auto* nr = stream ? stream->non_resident() : nullptr;
    if (!nr || !(stream->flags & attribute::kFlagSparse) || attribute::is_compressed(stream->flags) ||
        (stream->flags & attribute::kFlagEncrypted))
      return std::nullopt;
    NTFS_TRY_STATUS(v.check_runs(nr->runs));
    return SparseData{std::nullopt, nr->runs, nr->data_size, nr->initialized_size};
  }
  auto attribute = NTFS_TRY(sparse_data(record));
  if (!attribute) return std::nullopt;
  auto old = NTFS_TRY(attribute->non_resident());
  if (old.lowest_vcn != 0) return corrupt(kAttributeHasNoFirstExtent);
  NTFS_TRY_STATUS(v.check_runs(old.runs));
  return SparseData{std::move(*attribute), std::move(old.runs), old.data_size, old.initialized_size};
}

enum class Placed { Done, NoRoom };

// The sparse $DATA given `runs` and `sizes` in the record image: in place
// while it lies whole in the base record and fits there (NoRoom when it
// does not, nothing changed), else laid out over extension records, what is
// left to write going into `layout`.
Result<Placed> place_sparse(Volume& v, FileRecord& record, const SparseData& sparse, const RunList& runs,
                            attribute::Sizes sizes, bool spread, DataLayout& layout) {
  if (sparse.single && !spread)
    return NTFS_TRY(replace_if_fits(record, *sparse.single, NTFS_TRY(sparse.single->with_runs(runs, sizes))))
               ? Placed::Done
               : Placed::NoRoom;
  // Every piece holds part of the runs: the compressed size is the whole's.
  sizes.compressed = runlist::allocated_clusters(runs) * v.cluster_size();
  NTFS_TRY_STATUS(v.layout_extents(record, runs, sizes, layout));
  return Placed::Done;
}

}  // namespace

Result<std::optional<attribute::Attribute>> sparse_data(const FileRecord& record) {
  auto data = NTFS_TRY(record.find(kTypeData, ""));
  if (!data || !data->is_non_resident || !(data->flags & attribute::kFlagSparse)) return std::nullopt;
  if (attribute::is_compressed(data->flags) || (data->flags & attribute::kFlagEncrypted))
    return std::nullopt;
  if (NTFS_TRY(record.find(kTypeAttributeList, ""))) return std::nullopt;
  return data;
}

Result<bool> Volume::make_sparse(FileRecord& record) {
  const uint64_t cs = cluster_size();
  for (;;) {
    if (NTFS_TRY(record.find(kTypeAttributeList, ""))) return false;
    auto data = NTFS_TRY(record.find(kTypeData, ""));
    if (!data || data->flags != 0) return false;
    attribute::Attribute flagged = *data;
    flagged.flags = attribute::kFlagSparse;
    bytes::store_u16(flagged.bytes.data() + attribute::kFlagsOffset, attribute::kFlagSparse);

    // A resident value moves to clusters of its own; nothing else is claimed.
    auto claims = NTFS_TRY(savepoint());
    std::vector<allocator::Extent> claimed;
    std::vector<uint8_t> moved;
    RunList runs;
    attribute::Sizes sizes;
    if (data->is_non_resident) {
      const auto nr = NTFS_TRY(data->non_resident());
      if (nr.lowest_vcn != 0) return corrupt(kAttributeHasNoFirstExtent);
      NTFS_TRY_STATUS(check_runs(nr.runs));
      runs = nr.runs;
      sizes = {nr.allocated_size, nr.data_size, nr.initialized_size};
    } else {
      const auto value = NTFS_TRY(data->resident_value());
      const uint64_t clusters = clusters_for(value.size(), cs);
      if (clusters > 0) claimed = NTFS_TRY(claim_clusters(clusters));
      runs = to_runs({}, claimed);
      moved.assign(value.begin(), value.end());
      moved.resize(size_t(clusters * cs), 0);
      sizes = {clusters * cs, value.size(), value.size()};
    }
    const auto image = NTFS_TRY(flagged.to_non_resident(runs, sizes));
    if (!NTFS_TRY(replace_if_fits(record, *data, image))) {
      claims.rollback();
      if (NTFS_TRY(move_stream_out(record))) continue;
      return false;
    }
    claims.keep();
    NTFS_TRY_STATUS(change_file_attributes(record, kFileAttributeSparse, 0));
    if (!claimed.empty()) {
      NTFS_TRY_STATUS(with_allocator(
          [&](allocator::Allocator&, const RunList&) { return flush_bitmap(claimed); }));
      NTFS_TRY_STATUS(write_stream_runs(runs, 0, moved, moved.size() > direct_threshold()));
    }
    return true;
  }
}

Result<bool> Volume::grow_as_sparse(FileRecord& record, uint64_t size) {
  // Only a shortage of clusters, not of room in the journal: the plain
  // growth needs more than are free.
  const auto data = NTFS_TRY(record.find(kTypeData, ""));
  if (!data) return false;
  const uint64_t cs = cluster_size();
  const uint64_t have = data->is_non_resident ? runlist::total_clusters(NTFS_TRY(data->non_resident()).runs) : 0;
  const uint64_t need = clusters_for(size, cs);
  if (need <= have || need - have <= NTFS_TRY(free_clusters())) return false;
  // The failed growth was rolled back whole: the record is read again.
  record = NTFS_TRY(read_record(record.number));
  return make_sparse(record);
}

Result<bool> Volume::write_sparse(FileRecord& record, uint64_t offset, std::span<const uint8_t> data,
                                  uint64_t now) {
  const uint64_t cs = cluster_size();
  const uint64_t end = offset + data.size();  // checked by the caller
  bool spread = false;
  for (;;) {
    const auto sparse = NTFS_TRY(open_sparse(*this, record));
    if (!sparse) return false;
    const auto& old = *sparse;
    const uint64_t size = std::max(old.data_size, end);
    std::vector<allocator::Extent> none;
    const RunList runs = fitted(old.runs, std::max(runlist::total_clusters(old.runs), clusters_for(size, cs)), none);
    const uint64_t first = offset / cs, last = data.empty() ? first : clusters_for(end, cs);

    // Claims stay in memory until the attribute is known to fit.
    auto claims = NTFS_TRY(savepoint());
    auto filled = NTFS_TRY(fill_holes(*this, runs, first, last));
    const uint64_t initialized = std::max(old.initialized_size, end);
    DataLayout layout;
    if (NTFS_TRY(place_sparse(*this, record, old, filled.runs,
                              {runlist::total_clusters(filled.runs) * cs, size, initialized}, spread, layout)) ==
        Placed::NoRoom) {
      claims.rollback();
      if (!NTFS_TRY(move_stream_out(record))) spread = true;
      continue;
    }
    claims.keep();

    if (!filled.claimed.empty()) {
      NTFS_TRY_STATUS(with_allocator(
          [&](allocator::Allocator&, const RunList&) { return flush_bitmap(filled.claimed); }));
    }
    if (old.initialized_size < offset)
      NTFS_TRY_STATUS(zero_mapped(*this, filled.runs, old.initialized_size, offset - old.initialized_size));
    if (!data.empty()) {
      // Zeros around the data in clusters that were holes, and after it up to
      // the end of its cluster when it ends past the initialized part.
      const uint64_t head = filled.is_new(first) ? offset - first * cs : 0;
      const bool pad = filled.is_new(last - 1) || end >= old.initialized_size;
      const uint64_t tail = pad ? last * cs - end : 0;
      if (data.size() <= direct_threshold()) {
        std::vector<uint8_t> piece(size_t(head), 0);
        piece.insert(piece.end(), data.begin(), data.end());
        piece.resize(piece.size() + size_t(tail), 0);
        NTFS_TRY_STATUS(write_stream_runs(filled.runs, offset - head, piece, piece.size() > direct_threshold()));
      } else {
        const std::vector<uint8_t> zeros(size_t(std::max(head, tail)), 0);
        if (head) NTFS_TRY_STATUS(write_stream_runs(filled.runs, offset - head, std::span(zeros).first(head), true));
        NTFS_TRY_STATUS(write_stream_runs(filled.runs, offset, data, true));
        if (tail) NTFS_TRY_STATUS(write_stream_runs(filled.runs, end, std::span(zeros).first(tail), true));
      }
    }
    NTFS_TRY_STATUS(touch_after_write(record, now));
    NTFS_TRY_STATUS(change_file_attributes(record, kFileAttributeSparse, 0));
    NTFS_TRY_STATUS(apply_layout(record, layout));
    NTFS_TRY_STATUS(note_parent_entries(record));
    return true;
  }
}

Result<bool> Volume::resize_sparse(FileRecord& record, uint64_t size, uint64_t now) {
  const uint64_t cs = cluster_size();
  bool spread = false;
  for (;;) {
    const auto sparse = NTFS_TRY(open_sparse(*this, record));
    if (!sparse) return false;
    const auto& old = *sparse;
    std::vector<allocator::Extent> freed;
    const RunList runs = fitted(old.runs, clusters_for(size, cs), freed);
    DataLayout layout;
    if (NTFS_TRY(place_sparse(*this, record, old, runs,
                              {runlist::total_clusters(runs) * cs, size, std::min(size, old.initialized_size)},
                              spread, layout)) == Placed::NoRoom) {
      if (!NTFS_TRY(move_stream_out(record))) spread = true;
      continue;
    }
    NTFS_TRY_STATUS(touch_after_write(record, now));
    NTFS_TRY_STATUS(change_file_attributes(record, kFileAttributeSparse, 0));
    NTFS_TRY_STATUS(apply_layout(record, layout));
    NTFS_TRY_STATUS(release_and_flush(freed));
    NTFS_TRY_STATUS(note_parent_entries(record));
    return true;
  }
}

}  // namespace ntfs_core::volume
