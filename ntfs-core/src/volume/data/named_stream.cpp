// Named data streams: replacing the whole value of one, and removing one,
// wherever in the file's records they lie. A record short of room first
// makes room without leaving its form (a directory's index root moves its
// entries to a block, resident streams move to clusters), then attributes
// move out to extension records.
#include "base/bytes.h"
#include "volume/namespace/namespace.h"
#include "volume/namespace/times.h"
#include "volume/core/volume.h"

namespace ntfs_core::volume {

using allocator::Extent;
using attribute::kTypeData;
using record::FileRecord;

namespace {

bool is_valid_stream_name(std::u16string_view units) {
  if (units.empty() || units.size() > filename::kMaxNameUnits) return false;
  return units.find_first_of(std::u16string_view(u"/:\\\0", 4)) == std::u16string_view::npos;
}

constexpr size_t round_up8(size_t n) { return (n + 7) & ~size_t(7); }

// Writes `value` from the start of the clusters `runs` and zeros after it up
// to `allocated` (whole clusters, at most one more than the value fills):
// the whole clusters straight from `value`, only the last part-filled one
// copied to be padded. Copying every value whole to pad it made a 64 KiB
// copy for a padding of at most one cluster.
Status write_padded(Volume& v, std::span<const runlist::Run> runs, std::span<const uint8_t> value,
                    uint64_t allocated, bool direct) {
  const uint64_t whole = value.size() - value.size() % v.cluster_size();
  if (whole != 0) NTFS_TRY_STATUS(v.write_stream_runs(runs, 0, value.first(size_t(whole)), direct));
  if (whole >= allocated) return {};
  std::vector<uint8_t> last(size_t(allocated - whole), 0);
  std::copy(value.begin() + ptrdiff_t(whole), value.end(), last.begin());
  return v.write_stream_runs(runs, whole, last, direct);
}

// Whether the attribute whose bytes (at least a header long) are `a` may
// move to clusters by its header: resident, without flags, and named unless
// `contents_too`.
bool may_move(std::span<const uint8_t> a, bool contents_too) {
  return a[attribute::kFormOffset] == 0 && (contents_too || a[attribute::kNameLengthOffset] != 0) &&
         bytes::load_u16(a.data() + attribute::kFlagsOffset) == 0;
}

// Bytes that moving the attribute whose bytes (at least a header long) are
// `a` to clusters of its own frees in its record: 0 when it is no resident
// $DATA that may move (see move_stream_out). The largest the moved attribute
// can be: header, name, and a mapping pair of at most 17 bytes per cluster
// with the terminator. Read from the bytes, so that a search of a record's
// attributes copies none of them.
Result<size_t> move_saving(std::span<const uint8_t> a, uint64_t cs, bool contents_too) {
  if (bytes::load_u32(a.data()) != kTypeData || !may_move(a, contents_too)) return 0;
  const uint32_t length = NTFS_TRY(bytes::u32_at(a, attribute::kValueLengthOffset));
  const uint16_t offset = NTFS_TRY(bytes::u16_at(a, attribute::kValueOffsetOffset));
  if (!bytes::fits(a.size(), offset, length)) return corrupt(bytes::kFieldOutOfBounds);
  if (length == 0) return 0;
  const uint64_t clusters = (length + cs - 1) / cs;
  const size_t moved = round_up8(attribute::kNonResidentHeaderSize + size_t(a[attribute::kNameLengthOffset]) * 2) +
                       round_up8(size_t(clusters) * 17 + 1);
  return a.size() > moved ? a.size() - moved : 0;
}

}  // namespace

Status Volume::stream_to_clusters(const attribute::Attribute& a,
                                  const std::function<Status(std::span<const uint8_t>)>& place) {
  const uint64_t cs = cluster_size();
  const auto value = NTFS_TRY(a.resident_value());
  const uint64_t clusters = (value.size() + cs - 1) / cs;
  const auto claimed = NTFS_TRY(claim_clusters(clusters));
  const RunList runs = to_runs({}, claimed);
  NTFS_TRY_STATUS(place(NTFS_TRY(a.to_non_resident(runs, {clusters * cs, value.size(), value.size()}))));
  NTFS_TRY_STATUS(with_allocator(
      [&](allocator::Allocator&, const RunList&) { return flush_bitmap(claimed); }));
  return write_padded(*this, runs, value, clusters * cs, false);
}

Result<bool> Volume::move_stream_out(FileRecord& record, bool contents_too) {
  std::optional<attribute::Attribute> best;
  size_t best_saving = 0;
  auto it = record.attributes();
  // Only $DATA is built: the others are checked and passed over.
  while (auto next = it.next(kTypeData)) {
    auto a = NTFS_TRY(std::move(*next));
    const size_t saving = NTFS_TRY(move_saving(a.bytes, cluster_size(), contents_too));
    if (saving > best_saving) {
      best_saving = saving;
      best = std::move(a);
    }
  }
  if (!best) return false;
  NTFS_TRY_STATUS(stream_to_clusters(*best, [&](std::span<const uint8_t> image) {
    return record.replace_attribute(best->offset, best->offset + best->bytes.size(), image);
  }));
  return true;
}

Result<bool> Volume::move_stream_out(FileRecords& file) {
  const uint64_t cs = cluster_size();
  auto best = NTFS_TRY(file.best_in_base(
      kTypeData, [cs](std::span<const uint8_t> a) { return move_saving(a, cs, false); }));
  if (!best) return false;
  NTFS_TRY_STATUS(stream_to_clusters(
      best->attribute, [&](std::span<const uint8_t> image) { return file.replace(best->at, image); }));
  return true;
}

Result<FileRecord> Volume::check_stream_target(uint64_t number) {
  auto record = NTFS_TRY(read_record(number));
  if (!record.is_in_use() || record.base_reference() != 0) return fail(Error::not_found());
  if (number < kFirstUserRecord && number != kRootRecord) return unsupported(kStreamOnSystemFile);
  return record;
}

Result<std::optional<std::vector<Extent>>> Volume::remove_named_stream(FileRecords& file,
                                                                        std::u16string_view name) {
  const auto upcase = NTFS_TRY(this->upcase());
  const auto pieces = NTFS_TRY(file.find_all_folded(kTypeData, name, upcase));
  if (pieces.empty()) return std::optional<std::vector<Extent>>();
  // Every piece of the stream, wherever it lies.
  std::vector<Extent> extents;
  for (const auto& piece : pieces) {
    if (piece.attribute.is_non_resident) {
      for (const auto& run : NTFS_TRY(piece.attribute.non_resident()).runs) {
        if (!run.lcn || run.length == 0) continue;
        const auto end = *run.lcn >= 0 ? bytes::checked_add(uint64_t(*run.lcn), run.length) : std::nullopt;
        if (!end || *end > cluster_count()) return corrupt(kRunOutsideVolume);
        extents.emplace_back(uint64_t(*run.lcn), run.length);
      }
    }
    NTFS_TRY_STATUS(file.remove(piece.at));
  }
  return std::optional(std::move(extents));
}

Status Volume::set_stream(uint64_t number, std::string_view name, std::span<const uint8_t> value,
                          uint64_t now) {
  if (!writing.writes_enabled) return fail(Error::not_safe_to_write(kWritesNotEnabled));
  const auto units = bytes::utf8_to_utf16(name);
  if (!units || !is_valid_stream_name(*units)) return fail(Error::invalid_name());
  auto record = NTFS_TRY(check_stream_target(number));
  NTFS_TRY_STATUS(begin_modification());
  auto sp = NTFS_TRY(savepoint());
  std::optional<std::vector<Extent>> replaced;
  // The file's records as `record` and the device hold them, less the
  // stream being replaced: it leaves in memory and goes with the new
  // value's layout, so that a refusal (no clusters for the value or for a
  // stream moved out, no room) leaves the old value where it was. A new
  // name changes nothing.
  auto load = [&]() -> Result<FileRecords> {
    auto file = NTFS_TRY(file_records(record));
    replaced = NTFS_TRY(remove_named_stream(file, *units));
    return file;
  };
  FileRecords file = NTFS_TRY(load());

  // A value as long as a record never fits in one resident: its image is
  // not built (a value of 64 KiB was copied and padded for nothing).
  const bool too_long = value.size() >= record_size();
  std::vector<uint8_t> image;
  if (!too_long) image = NTFS_TRY(attribute::build_resident(kTypeData, name, value, 0, false));
  // With the removal pending, the room left counts the old list's attribute
  // as it stands; the layout below moves attributes out if the new one
  // takes more.
  auto short_of_room = [&] { return too_long || image.size() > file.base_room(); };
  // A directory short of room moves its root's entries to a block, as its
  // next insertion would, so that a value that may be resident can stay in
  // the record. That step reads and writes the records as the device holds
  // them, the old value still in: a value refused after it is no loss. The
  // removal is then made again on the records it leaves.
  if (!too_long && short_of_room() && record.is_directory() && NTFS_TRY(push_index_root_down(record)))
    file = NTFS_TRY(load());
  RunList runs;
  uint64_t allocated = 0;
  std::vector<Extent> claimed;
  if (short_of_room() && !value.empty()) {
    const uint64_t cs = cluster_size();
    const uint64_t clusters = (value.size() + cs - 1) / cs;
    allocated = clusters * cs;
    claimed = NTFS_TRY(claim_clusters(clusters));
    runs = to_runs({}, claimed);
    // A failure from here on is rolled back with the savepoint, claims included.
    image = NTFS_TRY(attribute::build_non_resident(kTypeData, name, 0, runs,
                                                   {allocated, value.size(), value.size()}));
  }
  // Resident streams of the base record move to clusters in memory, like
  // the removal: only their values and $Bitmap are written before the new
  // value's layout, no record.
  while (image.size() > file.base_room() && NTFS_TRY(move_stream_out(file))) {
  }
  // The new attribute goes into the base record when it fits there, else
  // attributes move out to extension records.
  NTFS_TRY_STATUS(file.insert(image));
  DataLayout changes;
  NTFS_TRY_STATUS(file.settle(changes, true));
  record = file.base();
  if (!claimed.empty())
    NTFS_TRY_STATUS(with_allocator(
        [&](allocator::Allocator&, const RunList&) { return flush_bitmap(claimed); }));
  NTFS_TRY_STATUS(patch_change_time(record, now));
  if (!runs.empty()) NTFS_TRY_STATUS(write_padded(*this, runs, value, allocated, allocated > direct_threshold()));
  NTFS_TRY_STATUS(apply_layout(record, changes));
  if (replaced) NTFS_TRY_STATUS(release_and_flush(*replaced));
  NTFS_TRY_STATUS(note_parent_entries(record));
  sp.keep();
  return {};
}

Status Volume::remove_stream(uint64_t number, std::string_view name, uint64_t now) {
  if (!writing.writes_enabled) return fail(Error::not_safe_to_write(kWritesNotEnabled));
  if (name.empty()) return fail(Error::invalid_name());
  auto record = NTFS_TRY(check_stream_target(number));
  const auto units = bytes::utf8_to_utf16(name);
  if (!units) return fail(Error::not_found());
  auto file = NTFS_TRY(file_records(record));
  const auto removed = NTFS_TRY(remove_named_stream(file, *units));
  if (!removed) return fail(Error::not_found());
  NTFS_TRY_STATUS(begin_modification());
  auto sp = NTFS_TRY(savepoint());
  // Attributes left in extension records come back to the base record when
  // they all fit there again.
  DataLayout changes;
  NTFS_TRY_STATUS(file.settle(changes, true));
  record = file.base();
  NTFS_TRY_STATUS(patch_change_time(record, now));
  NTFS_TRY_STATUS(apply_layout(record, changes));
  NTFS_TRY_STATUS(release_and_flush(*removed));
  NTFS_TRY_STATUS(note_parent_entries(record));
  sp.keep();
  return {};
}

}  // namespace ntfs_core::volume
