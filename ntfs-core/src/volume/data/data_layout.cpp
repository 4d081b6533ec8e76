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

namespace {

constexpr size_t round_down8(size_t n) { return n & ~size_t(7); }

Result<size_t> pairs_size(std::span<const runlist::Run> runs) {
  return NTFS_TRY(runlist::encode(runs)).size();
}

// The offset of the first attribute whose type is `type` or above, else of
// the end marker.
Result<size_t> insertion_point(const FileRecord& r, uint32_t type) {
  size_t end = r.first_attribute;
  auto attributes = r.attributes();
  while (auto next = attributes.next()) {
    auto a = NTFS_TRY(std::move(*next));
    if (a.type_code >= type) return a.offset;
    end = a.offset + a.bytes.size();
  }
  return end;
}

Status insert_before(FileRecord& r, uint32_t type, std::span<const uint8_t> bytes) {
  const size_t at = NTFS_TRY(insertion_point(r, type));
  return r.replace_attribute(at, at, bytes);
}

// Takes every attribute of `type` named `name` out of the record; the id of
// the first one taken, if any.
Result<std::optional<uint16_t>> take_out(FileRecord& r, uint32_t type) {
  std::optional<uint16_t> id;
  while (auto a = NTFS_TRY(r.find(type, ""))) {
    if (!id) id = a->id;
    NTFS_TRY_STATUS(r.replace_attribute(a->offset, a->offset + a->bytes.size(), {}));
  }
  return id;
}

// An extension record as one operation found it: its extent and whether a
// piece of the new layout keeps it.
struct Existing {
  FileRecord record;
  uint16_t id = 0;
  attribute::NonResident extent;
  bool kept = false;
};

}  // namespace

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
    while (j < runs.size() && NTFS_TRY(pairs_size(runs.subspan(b, j + 1 - b))) <= room) ++j;
    if (j == b || NTFS_TRY(pairs_size(runs.subspan(b, j - b))) > room)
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
    if (entry.record() == base.number) continue;
    if (entry.type_code != kTypeData || !entry.name.empty())
      return unsupported(kOtherAttributesInExtensions);
    if (std::find(out.records.begin(), out.records.end(), entry.record()) == out.records.end())
      out.records.push_back(entry.record());
  }
  for (uint64_t number : out.records) {
    auto read = read_record(number);
    if (!read && read.error().kind() == ErrorKind::NotFound) return corrupt(kListForeignRecord);
    const auto extension = NTFS_TRY(std::move(read));
    const uint64_t owner = extension.base_reference();
    if (!extension.is_in_use() || owner == 0 || (owner & record::kRecordNumberMask) != base.number)
      return corrupt(kListForeignRecord);
    size_t count = 0;
    auto attributes = extension.attributes();
    while (auto next = attributes.next()) {
      NTFS_TRY(std::move(*next));
      ++count;
    }
    if (count != 1) return unsupported(kExtensionWithSeveralAttributes);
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
  const uint64_t cs = cluster_size();

  // The records and clusters of the layout in place now.
  std::vector<uint64_t> numbers;
  std::vector<allocator::Extent> old_list_clusters;
  if (auto list = NTFS_TRY(base.find(kTypeAttributeList, ""))) {
    numbers = NTFS_TRY(data_extents(base)).records;
    if (list->is_non_resident) {
      const auto old = NTFS_TRY(list->non_resident());
      NTFS_TRY_STATUS(check_runs(old.runs));
      for (const auto& run : old.runs)
        if (run.lcn) old_list_clusters.emplace_back(uint64_t(*run.lcn), run.length);
    }
  }

  SpreadInput in;
  in.base = base;
  in.sizes = sizes;
  const auto data_id = NTFS_TRY(take_out(in.base, kTypeData));
  NTFS_TRY(take_out(in.base, kTypeAttributeList));
  in.data_id = data_id ? *data_id : NTFS_TRY(in.base.take_attribute_id());
  in.list_id = NTFS_TRY(in.base.take_attribute_id());

  const uint64_t reference = in.base.reference();
  size_t entries_size = 0;  // E: the entries of every other attribute
  {
    auto attributes = in.base.attributes();
    while (auto next = attributes.next()) {
      auto a = NTFS_TRY(std::move(*next));
      auto name = filename::Utf16le{a.name_bytes()}.to_units();
      entries_size += attribute::build_list_entry(a.type_code, name, 0, reference, a.id).size();
      in.entries.push_back({a.type_code, 0, std::move(name), reference, a.id});
    }
  }

  const size_t record_bytes = in.base.data.size();
  const size_t free_bytes = record_bytes - std::min(record_bytes, in.base.used);
  const size_t other_room = round_down8(record_bytes) - kExtensionOverhead;
  std::optional<RunPieces> pieces;
  // A resident list with k $DATA entries, for the smallest k that holds every piece.
  const size_t list_head = entries_size + kResidentListHeader + (entries_size % 8 ? 8 : 0);
  for (size_t k = 1; k <= kMostResidentPieces && !pieces; ++k) {
    const size_t list_bytes = round_down8(list_head + kDataEntrySize * k);
    if (list_bytes > free_bytes || free_bytes - list_bytes < kExtentHeader) break;
    const size_t room = free_bytes - list_bytes;
    const size_t first_room = std::min(kFirstExtentPairsRoom, round_down8(room) - kExtentHeader);
    auto cut = NTFS_TRY(encode_per_record(runs, first_room, other_room));
    if (cut.size() <= k) pieces = std::move(cut);
  }
  in.resident_list = pieces.has_value();
  if (!pieces) {
    // A non-resident list in clusters of its own.
    if (free_bytes < kNonResidentListNeed) return unsupported(record::kRecordFull);
    const size_t first_room =
        std::min(kFirstExtentPairsRoom, round_down8(free_bytes) - kNonResidentListNeed);
    pieces = NTFS_TRY(encode_per_record(runs, first_room, other_room));
    const uint64_t list_size = kDataEntrySize * pieces->size() + entries_size;
    if (list_size > kAttributeListLimit) return unsupported(record::kRecordFull);
    const auto claimed = NTFS_TRY(claim_clusters((list_size + cs - 1) / cs));
    layout.allocated_extents.insert(layout.allocated_extents.end(), claimed.begin(), claimed.end());
    in.list_runs = to_runs({}, claimed);
    if (NTFS_TRY(pairs_size(in.list_runs)) > kListPairsRoom) return unsupported(record::kRecordFull);
  }

  std::vector<Existing> existing;
  for (uint64_t number : numbers) {
    auto record = NTFS_TRY(read_record(number));
    auto attributes = record.attributes();
    auto first = attributes.next();
    if (!first) return corrupt(kEmptyExtensionRecord);
    auto a = NTFS_TRY(std::move(*first));
    auto extent = NTFS_TRY(a.non_resident());
    existing.push_back({std::move(record), a.id, std::move(extent)});
  }

  // A record for every piece after the first: one that holds exactly that
  // piece already is kept as it is, others are new.
  const std::span<const runlist::Run> all(runs);
  std::vector<PieceRecord> assigned;
  for (size_t i = 1; i < pieces->size(); ++i) {
    const auto [b, e] = (*pieces)[i];
    const auto piece = all.subspan(b, e - b);
    auto same = std::find_if(existing.begin(), existing.end(), [&](const Existing& x) {
      return !x.kept && x.extent.lowest_vcn == piece.front().vcn &&
             std::equal(piece.begin(), piece.end(), x.extent.runs.begin(), x.extent.runs.end());
    });
    if (same != existing.end()) {
      same->kept = true;
      assigned.push_back({same->record.reference(), same->id, true});
      continue;
    }
    const auto free = NTFS_TRY(allocate_record());
    NTFS_TRY_STATUS(set_record_bit(free.number, true));
    assigned.push_back({uint64_t(free.sequence) << 48 | free.number, 0, false});
  }

  auto spread = NTFS_TRY(spread_runs(std::move(in), runs, *pieces, assigned));
  base = std::move(spread.base);
  layout.new_records = std::move(spread.records);
  for (auto& x : existing)
    if (!x.kept) layout.dropped_records.push_back(std::move(x.record));
  layout.freed_extents.insert(layout.freed_extents.end(), old_list_clusters.begin(),
                              old_list_clusters.end());
  layout.full_runs = runs;
  layout.list_write = std::move(spread.list_write);
  sp.keep();
  return {};
}

Result<Spread> Volume::spread_runs(SpreadInput in, std::span<const runlist::Run> runs,
                                   const RunPieces& pieces, std::span<const PieceRecord> records) {
  Spread out;
  out.base = std::move(in.base);
  const uint64_t reference = out.base.reference();
  auto entries = std::move(in.entries);

  const auto [b0, e0] = pieces.front();
  const auto first = NTFS_TRY(
      attribute::build_non_resident(kTypeData, "", in.data_id, runs.subspan(b0, e0 - b0), in.sizes));
  NTFS_TRY_STATUS(insert_before(out.base, kTypeData, first));
  entries.push_back({kTypeData, 0, u"", reference, in.data_id});

  for (size_t i = 1; i < pieces.size(); ++i) {
    const auto [b, e] = pieces[i];
    const PieceRecord& holder = records[i - 1];
    entries.push_back({kTypeData, runs[b].vcn, u"", holder.reference, holder.id});
    if (holder.reused) continue;
    const std::vector<std::vector<uint8_t>> extent{
        NTFS_TRY(attribute::build_non_resident(kTypeData, "", 0, runs.subspan(b, e - b), {}))};
    auto extension =
        NTFS_TRY(FileRecord::create(record_size(), holder.reference & record::kRecordNumberMask,
                                    uint16_t(holder.reference >> 48), false, extent));
    extension.make_extension(reference);
    out.records.push_back(std::move(extension));
  }
  if (pieces.size() == 1 && in.resident_list) return out;  // a single-record file again

  collation::sort_by_attribute_order(std::span(entries), NTFS_TRY(upcase()));
  std::vector<uint8_t> value;
  for (const auto& e : entries) {
    const auto bytes = attribute::build_list_entry(e.type_code, e.name, e.lowest_vcn, e.reference, e.id);
    value.insert(value.end(), bytes.begin(), bytes.end());
  }
  std::vector<uint8_t> list;
  if (in.resident_list) {
    list = NTFS_TRY(attribute::build_resident(kTypeAttributeList, "", value, in.list_id, false));
  } else {
    const uint64_t allocated = runlist::total_clusters(in.list_runs) * cluster_size();
    if (allocated < value.size()) return unsupported(record::kRecordFull);
    list = NTFS_TRY(attribute::build_non_resident(kTypeAttributeList, "", in.list_id, in.list_runs,
                                                  {allocated, value.size(), value.size()}));
    value.resize(size_t(allocated), 0);
    out.list_write.emplace(std::move(in.list_runs), std::move(value));
  }
  NTFS_TRY_STATUS(insert_before(out.base, kTypeAttributeList, list));
  return out;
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
