// A file's unnamed $DATA over a base record and extension records: the run
// list cut into pieces per record, the records and the $ATTRIBUTE_LIST that
// names them built, and the result written.
#include "volume/data/data_layout.h"

#include <algorithm>

#include "format/attribute_list.h"
#include "format/collation.h"
#include "format/filename.h"
#include "volume/core/mount.h"
#include "volume/core/volume.h"

namespace ntfs_core::volume {

using attribute::Attribute;
using attribute::kTypeAttributeList;
using attribute::kTypeData;
using record::FileRecord;

Result<RunPieces> encode_per_record(std::span<const runlist::Run> runs, size_t first_room,
                                    size_t other_room) {
  if (runs.empty()) return RunPieces{{0, 0}};
  // A run encodes to at most 17 bytes; the terminator takes one.
  constexpr size_t kMostRunBytes = 17;
  RunPieces pieces;
  size_t b = 0;
  while (b < runs.size()) {
    const size_t room = pieces.empty() ? first_room : other_room;
    size_t j = std::min(runs.size(), b + (room == 0 ? 0 : (room - 1) / kMostRunBytes));
    while (j < runs.size() && NTFS_TRY(runlist::encoded_size(runs.subspan(b, j + 1 - b))) <= room) ++j;
    if (j == b || NTFS_TRY(runlist::encoded_size(runs.subspan(b, j - b))) > room)
      return unsupported(record::kRecordFull);
    pieces.emplace_back(b, j);
    b = j;
  }
  return pieces;
}

Result<DataExtents> Volume::data_extents(const FileRecord& base) {
  auto file = NTFS_TRY(view(base));
  if (!file.list()) return corrupt(kExpectedAttributeList);
  DataExtents out;
  for (const auto& entry : *file.list()) {
    if (entry.record() == base.number || entry.type_code != kTypeData || !entry.name.empty()) continue;
    if (std::find(out.records.begin(), out.records.end(), entry.record()) == out.records.end())
      out.records.push_back(entry.record());
  }
  auto stream = NTFS_TRY(open_stream(file, kTypeData, ""));
  if (!stream) return unsupported(kFileWithoutData);
  if (stream->flags != 0) return unsupported(kResizeOfFlagged);
  if (!stream->non_resident()) return unsupported(kListWithResidentData);
  out.stream = std::move(*stream);
  return out;
}

Status Volume::layout_extents(FileRecord& base, const RunList& runs, const attribute::Sizes& sizes,
                              DataLayout& layout) {
  auto sp = NTFS_TRY(savepoint());
  auto file = NTFS_TRY(file_records(base));
  // The first extent carries the sizes and stays in the base record; the
  // others fill extension records, where pieces that come out the same stay.
  NTFS_TRY_STATUS(file.set_runs(kTypeData, u"", runs, sizes, kFirstExtentPairsRoom, true));
  DataLayout changes;
  NTFS_TRY_STATUS(file.settle(changes, true));
  base = file.base();
  layout.new_records = std::move(changes.new_records);
  layout.dropped_records = std::move(changes.dropped_records);
  layout.freed_extents.insert(layout.freed_extents.end(), changes.freed_extents.begin(),
                              changes.freed_extents.end());
  layout.full_runs = runs;
  sp.keep();
  return {};
}

Status Volume::apply_layout(const FileRecord& base, const DataLayout& layout) {
  auto sp = NTFS_TRY(savepoint());
  for (const auto& record : layout.new_records) NTFS_TRY_STATUS(write_record(record));
  NTFS_TRY_STATUS(write_record(base));
  for (auto record : layout.dropped_records) {
    record.mark_free();
    NTFS_TRY_STATUS(write_record(record));
    NTFS_TRY_STATUS(set_record_bit(record.number, false));
  }
  NTFS_TRY_STATUS(release_and_flush(layout.freed_extents));
  sp.keep();
  return {};
}

Status Volume::release_and_flush(std::span<const allocator::Extent> extents) {
  if (extents.empty()) return {};
  return with_allocator([&](allocator::Allocator& a, const RunList&) -> Status {
    for (const auto& [first, length] : extents) NTFS_TRY_STATUS(a.release(first, length));
    return flush_bitmap(extents);
  });
}

}  // namespace ntfs_core::volume
