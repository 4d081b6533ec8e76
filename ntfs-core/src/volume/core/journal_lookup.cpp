// Finding the journal file, checking its layout, attaching it, and keeping
// writers away from it while it is attached.
#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "format/attribute_list.h"
#include "journal/journal.h"
#include "volume/core/mount.h"
#include "volume/core/session.h"
#include "volume/core/volume.h"

namespace ntfs_core::volume {

using attribute::kTypeData;
using attribute::kTypeFileName;
using bytes::checked_add;
using record::FileRecord;

namespace {

tl::unexpected<Error> layout_refused() { return unsupported(kJournalFileLayout); }

// True when the record has a resident $FILE_NAME ".varnontfs-journal" in the
// root directory.
bool names_journal_file(const FileRecord& record) {
  auto it = record.attributes();
  while (auto next = it.next()) {
    if (!*next) return false;
    const auto& a = **next;
    if (a.type_code != kTypeFileName || a.is_non_resident) continue;
    auto value = a.resident_value();
    if (!value) continue;
    auto name = filename::FileName::parse(*value);
    if (name && name->parent == kRootRecord && name->name == kJournalFileName) return true;
  }
  return false;
}

// Cluster ranges [first, end) that overlap.
bool overlap(uint64_t a, uint64_t a_end, uint64_t b, uint64_t b_end) { return a < b_end && b < a_end; }

}  // namespace

// The journal's clusters must be its own: its records and session block are
// written at every session's start and end, so a layout over the boot sector,
// $MFT, its mirror or itself would overwrite what a replay has just restored.
// Runs are known to lie inside the volume, so their ends cannot wrap.
Status Volume::refuse_shared_clusters(const RunList& runs) const {
  std::vector<std::pair<uint64_t, uint64_t>> taken{{0, 1}};
  const uint64_t cs = cluster_size();
  const uint64_t mirror = std::max<uint64_t>(kMirroredRecords * boot_.record_size, cs);
  taken.emplace_back(boot_.mftmirr_lcn, boot_.mftmirr_lcn + (mirror + cs - 1) / cs);
  if (const auto layout = mft())
    for (const auto& run : layout->runs)
      if (run.lcn && *run.lcn >= 0) taken.emplace_back(uint64_t(*run.lcn), uint64_t(*run.lcn) + run.length);
  for (size_t i = 0; i < runs.size(); ++i) {
    const uint64_t first = uint64_t(*runs[i].lcn), end = first + runs[i].length;
    for (const auto& [a, b] : taken)
      if (overlap(first, end, a, b)) return corrupt(kJournalFileOverMetadata);
    taken.emplace_back(first, end);
  }
  return {};
}

Status Volume::refuse_journal_file(uint64_t record) const {
  std::shared_lock lock(writing.journal_lock);
  if (writing.journal && writing.journal->file_record() == record)
    return unsupported(kJournalFileInUse);
  return {};
}

std::optional<JournalFile> Volume::find_journal_file() {
  if (auto root = read_record(kRootRecord)) {
    if (auto found = lookup_name(*root, kJournalFileName); found && *found) {
      if (auto extents = journal_file_at((*found)->record))
        return JournalFile{(*found)->record, std::move(*extents)};
    }
  }
  for (uint64_t n = kFirstUserRecord; n < record_count(); ++n) {
    if (auto extents = journal_file_at(n)) return JournalFile{n, std::move(*extents)};
  }
  return std::nullopt;
}

std::optional<std::vector<journal::Extent>> Volume::journal_file_at(uint64_t number) {
  auto record = read_record(number);
  if (!record || !names_journal_file(*record)) return std::nullopt;
  auto extents = journal_layout(*record);
  if (!extents) return std::nullopt;
  return std::move(*extents);
}

Result<std::vector<journal::Extent>> Volume::journal_layout_of(uint64_t number) {
  return journal_layout(NTFS_TRY(read_record(number)));
}

Result<std::vector<journal::Extent>> Volume::journal_layout(const FileRecord& record) {
  if (!record.is_in_use() || record.is_directory() || record.base_record() != 0)
    return layout_refused();
  if (NTFS_TRY(record.find(attribute::kTypeAttributeList, ""))) return layout_refused();
  auto data = NTFS_TRY(record.find(kTypeData, ""));
  if (!data || !data->is_non_resident || data->flags != 0) return layout_refused();
  auto nr = NTFS_TRY(data->non_resident());
  if (nr.runs.empty()) return layout_refused();
  const uint64_t cs = cluster_size();
  std::vector<journal::Extent> extents;
  uint64_t total = 0;
  for (const auto& run : nr.runs) {
    if (!run.lcn) return layout_refused();
    auto end = *run.lcn >= 0 ? checked_add(uint64_t(*run.lcn), run.length) : std::nullopt;
    if (!end || *end > cluster_count()) return corrupt(kJournalFileOutsideVolume);
    // Inside the volume, so the byte values fit.
    extents.push_back({uint64_t(*run.lcn) * cs, run.length * cs});
    total += run.length * cs;
  }
  if (total < kMinJournalFileSize) return layout_refused();
  NTFS_TRY_STATUS(refuse_shared_clusters(nr.runs));
  return extents;
}

Status Volume::attach_journal(uint64_t record, uint64_t generation) {
  {
    std::shared_lock lock(writing.journal_lock);
    if (writing.journal) return {};
  }
  auto extents = NTFS_TRY(journal_layout_of(record));
  auto journal = std::make_unique<journal::Journal>(record, std::move(extents), boot_.serial, generation);
  // Attached inside an operation: its staged writes must be undoable too.
  if (writing.savepoints > 0) journal->record_undo(true);
  {
    std::unique_lock lock(writing.journal_lock);
    writing.journal = std::move(journal);
  }
  std::lock_guard lock(clusters.lock);
  if (clusters.allocator) clusters.allocator->defer_releases();
  return {};
}

}  // namespace ntfs_core::volume
