// Resizing a file's unnamed $DATA: a resident value cut or extended in place
// or moved into clusters, a run list cut or grown, and a run list that no
// longer fits the base record handed to the multi-record layout.
#include <algorithm>

#include "volume/data/data_write.h"
#include "volume/core/mount.h"
#include "volume/core/volume.h"

namespace ntfs_core::volume {

using allocator::Allocator;
using attribute::kTypeAttributeList;
using attribute::kTypeData;
using record::FileRecord;

// The image may take the old attribute's bytes plus the unused tail of the record. With 1024 bytes
// of data, 900 used and an old attribute of 72, up to 196 bytes fit. A false return leaves the
// record untouched, so the caller can try another layout.
Result<bool> replace_if_fits(FileRecord& record, const attribute::Attribute& a,
                             std::span<const uint8_t> image) {
  // The min keeps the unsigned subtraction from wrapping: a used count beyond the data gives no
  // room.
  const size_t room = record.data.size() - std::min(record.data.size(), record.used);
  if (image.size() > a.bytes.size() + room) return false;
  NTFS_TRY_STATUS(record.replace_attribute(a.offset, a.offset + a.bytes.size(), image));
  return true;
}

// Finds the attribute afresh at each call, because replacing any attribute can shift the offsets
// of those behind it.
Result<attribute::Attribute> check_resizable(const FileRecord& record) {
  auto data = NTFS_TRY(record.find(kTypeData, ""));
  if (!data) return unsupported(kFileWithoutData);
  if (data->flags != 0) return unsupported(kResizeOfFlagged);
  return std::move(*data);
}

// Cuts or grows the list to exactly `clusters`. Clusters given up are only listed in `layout`, not
// released here, while growth claims new ones at once.
Result<RunList> Volume::resize_runs(RunList runs, uint64_t clusters, Allocator& allocator,
                                    DataLayout& layout) {
  const uint64_t total = runlist::total_clusters(runs);
  if (total >= clusters) {
    // Works from the tail, dropping whole runs until the cut is used up. With 10 clusters at 100
    // and 6 at 200, a target of 12 cuts 4: clusters 202 to 205 are listed as freed and 2 remain at
    // 200.
    for (uint64_t cut = total - clusters; cut > 0;) {
      if (runs.empty()) return corrupt(kRunlistShorterThanSize);
      auto& last = runs.back();
      const uint64_t take = std::min(cut, last.length);
      // A run without an LCN is a hole and has no clusters to give back.
      if (last.lcn) layout.freed_extents.emplace_back(uint64_t(*last.lcn) + last.length - take, take);
      last.length -= take;
      cut -= take;
      if (last.length == 0) runs.pop_back();
    }
    return runs;
  }
  // Growth asks for the clusters right behind the last run, which keeps the file contiguous; an
  // empty list or a final hole gives no such hint.
  std::optional<uint64_t> after;
  if (!runs.empty() && runs.back().lcn)
    after = uint64_t(*runs.back().lcn) + runs.back().length;  // inside the volume: checked
  const auto zone = mft_zone();
  const auto claimed = NTFS_TRY(allocator.allocate(clusters - total, after, zone.first, zone.second));
  layout.allocated_extents.insert(layout.allocated_extents.end(), claimed.begin(), claimed.end());
  return to_runs(runs, claimed);
}

Result<DataLayout> Volume::resize_data(FileRecord& record, uint64_t size) {
  if (size > kLargestFileSize) return unsupported(kFileSize);
  auto sp = NTFS_TRY(savepoint());
  const uint64_t cs = cluster_size();
  // Rounds up without adding to `size` first: with 4096-byte clusters, 4097 bytes need 2 and an
  // empty file needs 0.
  const uint64_t clusters = size / cs + (size % cs != 0);
  const uint64_t allocated = clusters * cs;  // size < 2^63: no wrap
  DataLayout layout;
  // Runs and sizes that the base record cannot hold alone.
  std::optional<std::pair<RunList, attribute::Sizes>> spread;
  auto resize = [&](RunList runs) {
    return with_allocator([&](Allocator& a, const RunList&) {
      return resize_runs(std::move(runs), clusters, a, layout);
    });
  };
  // A non-resident $DATA image in place of the current one; resident named
  // streams move to clusters while that makes room for it, before the
  // contents would spread over several records.
  auto place = [&](std::span<const uint8_t> image) -> Result<bool> {
    // The image is built once, but its target is looked up each round since a moved stream changes
    // the record. The loop ends because a moved stream is non-resident and no longer a candidate.
    do {
      const auto data = NTFS_TRY(check_resizable(record));
      if (NTFS_TRY(replace_if_fits(record, data, image))) return true;
    } while (NTFS_TRY(move_stream_out(record)));
    return false;
  };

  // Without a list the base record holds the whole stream, so its own attribute can be edited
  // directly.
  if (!NTFS_TRY(record.find(kTypeAttributeList, ""))) {
    const auto data = NTFS_TRY(check_resizable(record));
    if (data.is_non_resident) {
      auto old = NTFS_TRY(data.non_resident());
      if (old.lowest_vcn != 0) return corrupt(kAttributeHasNoFirstExtent);
      // Must come before the resize, which casts LCNs to unsigned and adds lengths without checks
      // of its own.
      NTFS_TRY_STATUS(check_runs(old.runs));
      auto runs = NTFS_TRY(resize(std::move(old.runs)));
      // The initialized size may shrink but never grows here, so bytes gained read as zeros
      // without being written. With 6000 initialized, growing to 20000 keeps 6000 and cutting to
      // 5000 gives 5000.
      const attribute::Sizes sizes{allocated, size, std::min(size, old.initialized_size)};
      if (!NTFS_TRY(place(NTFS_TRY(data.with_runs(runs, sizes))))) spread.emplace(std::move(runs), sizes);
    } else {
      const auto value = NTFS_TRY(data.resident_value());
      const uint64_t kept = std::min<uint64_t>(value.size(), size);
      bool done = false;
      // The bound avoids building a huge buffer for a value that could not stay resident anyway.
      if (size <= record_size()) {
        std::vector<uint8_t> resized(value.begin(), value.begin() + ptrdiff_t(kept));
        resized.resize(size_t(size), 0);
        done = NTFS_TRY(replace_if_fits(record, data, NTFS_TRY(data.with_resident_value(resized))));
      }
      if (!done) {
        const auto claimed = NTFS_TRY(claim_clusters(clusters));
        layout.allocated_extents = claimed;
        // The kept bytes wait in the layout until the final runs are known. A 300-byte value
        // extended to 10000 with 4096-byte clusters gets 12288 allocated and 300 initialized.
        layout.moved_value.emplace(value.begin(), value.begin() + ptrdiff_t(kept));
        RunList runs = to_runs({}, claimed);
        const attribute::Sizes sizes{allocated, size, kept};
        if (!NTFS_TRY(place(NTFS_TRY(data.to_non_resident(runs, sizes))))) spread.emplace(std::move(runs), sizes);
      }
    }
  } else {
    // With a list the stream may lie in several records, so its runs come from the opened stream
    // and not from the base record's attribute.
    auto file = NTFS_TRY(view(record));
    const auto stream = NTFS_TRY(open_stream(file, kTypeData, ""));
    if (!stream) return unsupported(kFileWithoutData);
    if (stream->flags != 0) return unsupported(kResizeOfFlagged);
    if (const auto* nr = stream->non_resident()) {
      auto runs = NTFS_TRY(resize(nr->runs));
      spread.emplace(std::move(runs), attribute::Sizes{allocated, size, std::min(size, nr->initialized_size)});
    } else {
      // A resident value: resized in place when it lies in the base record
      // and still fits there, else moved to clusters of its own.
      const auto& value = stream->resident()->value;
      const uint64_t kept = std::min<uint64_t>(value.size(), size);
      bool done = false;
      const auto data = NTFS_TRY(record.find(kTypeData, ""));
      if (data && !data->is_non_resident && size <= record_size()) {
        std::vector<uint8_t> resized(value.begin(), value.begin() + ptrdiff_t(kept));
        resized.resize(size_t(size), 0);
        done = NTFS_TRY(replace_if_fits(record, *data, NTFS_TRY(data->with_resident_value(resized))));
      }
      if (!done) {
        const auto claimed = NTFS_TRY(claim_clusters(clusters));
        layout.allocated_extents = claimed;
        layout.moved_value.emplace(value.begin(), value.begin() + ptrdiff_t(kept));
        spread.emplace(to_runs({}, claimed), attribute::Sizes{allocated, size, kept});
      }
    }
  }

  while (spread) {
    // The list and the first extent need room in the base record too.
    DataLayout attempt = layout;
    const auto laid = layout_extents(record, spread->first, spread->second, attempt);
    if (record::is_record_full(laid) && NTFS_TRY(move_stream_out(record))) continue;
    NTFS_TRY_STATUS(laid);
    layout = std::move(attempt);
    break;
  }
  // Runs after the layout is final, so the flush covers the extents of the accepted attempt as
  // well.
  if (!layout.allocated_extents.empty()) {
    NTFS_TRY_STATUS(with_allocator(
        [&](Allocator&, const RunList&) { return flush_bitmap(layout.allocated_extents); }));
  }
  if (layout.list_write) NTFS_TRY_STATUS(write_runs(layout.list_write->first, 0, layout.list_write->second));
  if (layout.moved_value) {
    RunList runs;
    // When the contents are spread, the base record may hold just the first piece, so the complete
    // list is taken from the layout; otherwise the base attribute has all the runs.
    if (layout.full_runs) {
      runs = *layout.full_runs;
    } else {
      runs = NTFS_TRY(NTFS_TRY(check_resizable(record)).non_resident()).runs;
    }
    const auto& value = *layout.moved_value;
    NTFS_TRY_STATUS(write_stream_runs(runs, 0, value, value.size() > direct_threshold()));
  }
  // Any earlier return leaves the savepoint unkept, which rolls back the clusters claimed above.
  sp.keep();
  return layout;
}

}  // namespace ntfs_core::volume
