// Setting up the engine's journal: the journal file ".varnontfs-journal" in
// the root directory, found or made, then attached.
//
// A journal file made here is an ordinary hidden system file: one plain,
// non-sparse $DATA in clusters of its own (contiguous where the volume has
// the room), initialized to zeros, so that other drivers read it as a file.
// It is made inside a session that has no journal yet, so its own making is
// not journaled.
#include "base/bytes.h"
#include "journal/journal.h"
#include "volume/namespace/namespace.h"
#include "volume/namespace/times.h"
#include "volume/core/volume.h"

namespace ntfs_core::volume {

using attribute::kTypeData;
using record::FileRecord;

namespace {

// New clusters are zeroed in writes of at most this size.
constexpr uint64_t kZeroPiece = uint64_t(1) << 20;

Status from_write(Volume& v, int32_t number, bool written) {
  if (written) v.writing.device_failed = true;
  return fail(Error::from_write_errno(number));
}

Status flush_device(Volume& v) {
  const int32_t rc = v.device().flush();
  return rc == 0 ? Status() : from_write(v, rc, false);
}

}  // namespace

Status Volume::size_journal_file(uint64_t number, uint64_t size, uint64_t now) {
  auto record = NTFS_TRY(read_record(number));
  auto data = NTFS_TRY(record.find(kTypeData, ""));
  if (!data || data->is_non_resident) return unsupported(kJournalFileLayout);
  const uint64_t cs = cluster_size();
  const auto claimed = NTFS_TRY(claim_clusters(size / cs));
  const RunList runs = to_runs({}, claimed);
  const auto image = NTFS_TRY(data->to_non_resident(runs, {size, size, size}));
  NTFS_TRY_STATUS(record.replace_attribute(data->offset, data->offset + data->bytes.size(), image));
  NTFS_TRY_STATUS(touch_directory(record, now));
  NTFS_TRY_STATUS(change_file_attributes(record, kAttributeArchive, 0));
  NTFS_TRY_STATUS(with_allocator([&](allocator::Allocator&, const RunList&) { return flush_bitmap(claimed); }));
  // Nothing names these clusters before the record is written.
  const std::vector<uint8_t> zeros(size_t(std::min(size, kZeroPiece)), 0);
  for (uint64_t at = 0; at < size; at += zeros.size()) {
    const size_t n = size_t(std::min<uint64_t>(zeros.size(), size - at));
    NTFS_TRY_STATUS(write_stream_runs(runs, at, std::span(zeros).first(n), true));
  }
  NTFS_TRY_STATUS(write_record(record));
  return update_parent_entries(record);
}

Status Volume::hide_journal_file(uint64_t number) {
  auto record = NTFS_TRY(read_record(number));
  NTFS_TRY_STATUS(change_file_attributes(record, kAttributeHidden | kAttributeSystem, 0));
  NTFS_TRY_STATUS(write_record(record));
  return update_parent_entries(record);
}

Status Volume::enable_journal(uint64_t now) {
  if (!writing.writes_enabled) return fail(Error::not_safe_to_write(kWritesNotEnabled));
  {
    std::shared_lock lock(writing.journal_lock);
    if (writing.journal) return {};
  }
  const auto root = NTFS_TRY(read_record(kRootRecord));
  const auto found = NTFS_TRY(lookup_name(root, kJournalFileName));
  uint64_t number = 0;
  std::vector<journal::Extent> extents;
  if (found) {
    number = found->record;
    extents = NTFS_TRY(journal_layout_of(number));
  } else {
    const std::string name = bytes::utf16_to_utf8(kJournalFileName);
    number = NTFS_TRY(create(kRootRecord, name, NodeKind::File, now));
    auto made = size_journal_file(number, journal_file_size(cluster_count(), cluster_size()), now)
                    .and_then([&] { return hide_journal_file(number); })
                    .and_then([&] { return journal_layout_of(number); });
    if (!made) {
      (void)remove(kRootRecord, name, now);
      return fail(made.error());
    }
    extents = std::move(*made);
  }

  NTFS_TRY_STATUS(flush_device(*this));
  const std::vector<uint8_t> header(kJournalHeaderBlock, 0);
  if (auto r = journal::write_at(device_, extents, 0, header); !r) return from_write(*this, r.error(), true);
  NTFS_TRY_STATUS(flush_device(*this));
  return attach_journal(number, now);
}

}  // namespace ntfs_core::volume
