// Stats of the files a listing named, a $MFT chunk at a time
// (listed_stats.h).
#include <algorithm>

#include "base/bytes.h"
#include "volume/core/volume.h"

namespace ntfs_core::volume {

namespace {

// The stat of a record when it may be kept: a base record in use, with
// neither an attribute list nor a reparse point, whose stat succeeds.
std::optional<Stat> keepable_stat(Volume& v, uint64_t number) {
  const auto record = v.read_record(number);
  if (!record || !record->is_in_use()) return std::nullopt;
  const auto base = bytes::u64_at(record->data, record::kBaseReferenceOffset);
  if (!base || *base != 0) return std::nullopt;
  for (const uint32_t type : {attribute::kTypeAttributeList, attribute::kTypeReparsePoint}) {
    const auto found = record->find(type, "");
    if (!found || *found) return std::nullopt;
  }
  auto stat = v.stat(*record);
  if (!stat) return std::nullopt;
  return *stat;
}

}  // namespace

void Volume::note_listed(std::span<const IndexedName> entries) {
  std::vector<uint64_t> records;
  records.reserve(entries.size());
  for (const auto& entry : entries) records.push_back(entry.record);
  cache.listed_stats.mark(records, record_count());
}

std::optional<Stat> Volume::listed_stat(uint64_t number) {
  if (auto kept = cache.listed_stats.find(number)) return kept;
  const uint64_t size = record_size();
  if (size == 0 || kMftChunkSize % size != 0) return std::nullopt;
  const uint64_t per_chunk = kMftChunkSize / size;
  const uint64_t first = number / per_chunk * per_chunk;
  const auto marked = cache.listed_stats.take_marked(first, first + (per_chunk - 1));
  if (std::find(marked.begin(), marked.end(), number) == marked.end()) return std::nullopt;
  if (!load_mft_chunk(*mft(), number / per_chunk)) return std::nullopt;
  std::optional<Stat> out;
  for (const uint64_t r : marked) {
    auto stat = keepable_stat(*this, r);
    if (!stat) continue;
    cache.listed_stats.insert(*stat);
    if (r == number) out = stat;
  }
  return out;
}

}  // namespace ntfs_core::volume
