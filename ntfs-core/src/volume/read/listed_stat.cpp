// Stats of the files a listing named, a $MFT chunk at a time
// (listed_stats.h).
#include <algorithm>
#include <memory>

#include "base/bytes.h"
#include "format/filename.h"
#include "format/standard_information.h"
#include "volume/core/volume.h"

namespace ntfs_core::volume {

namespace {

// The stat of a record when it may be kept: a base record in use, with
// neither an attribute list nor a reparse point, whose stat succeeds. For
// such a record Volume::stat reads the unnamed $FILE_NAME, $STANDARD_INFORMATION
// and $DATA attributes of the record alone; here they are taken in one walk.
// The walk checks every attribute as the searches of Volume::stat do, and any
// failure leaves the record to it, so what is kept is what it answers.
std::optional<Stat> keepable_stat(Volume& v, const record::FileRecord& file) {
  if (!file.is_in_use()) return std::nullopt;
  const auto base = bytes::u64_at(file.data, record::kBaseReferenceOffset);
  if (!base || *base != 0) return std::nullopt;
  Stat s;
  uint64_t links = 0;
  std::optional<filename::FileName> first;
  std::optional<attribute::Attribute> info, data;
  auto attributes = file.attributes();
  while (auto next = attributes.next(std::nullopt)) {
    if (!*next) return std::nullopt;
    attribute::Attribute& a = **next;
    if (a.name_size != 0) continue;
    switch (a.type_code) {
      case attribute::kTypeAttributeList:
      case attribute::kTypeReparsePoint:
        return std::nullopt;
      case attribute::kTypeFileName: {
        const auto value = a.resident_value();
        if (!value) return std::nullopt;
        auto name = filename::FileName::parse(*value);
        if (!name) return std::nullopt;
        if (name->name_space == filename::kNamespaceDos) break;
        ++links;
        if (!first) first = std::move(*name);
        break;
      }
      case attribute::kTypeStandardInformation:
        if (!info) info = std::move(a);
        break;
      case attribute::kTypeData:
        if (!data) data = std::move(a);
        break;
      default:
        break;
    }
  }
  if (first) s.parent = first->parent;
  if (info) {
    const auto value = info->resident_value();
    if (!value) return std::nullopt;
    const auto si = standard_information::StandardInformation::parse(*value);
    if (!si) return std::nullopt;
    s.created = si->created, s.modified = si->modified, s.changed = si->mft_changed;
    s.accessed = si->accessed, s.attributes = si->attributes;
  } else if (first) {
    s.created = first->created, s.modified = first->modified, s.changed = first->mft_changed;
    s.accessed = first->accessed, s.attributes = first->attributes;
  } else {
    return std::nullopt;
  }
  if (!file.is_directory() && data) {
    const auto stream = v.non_resident_stream(*data);
    if (!stream) return std::nullopt;
    s.size = stream->size();
    s.allocated_size = stream->allocated_size();
  }
  s.record = file.number;
  s.link_count = uint16_t(std::clamp<uint64_t>(links, 1, UINT16_MAX));
  s.is_directory = file.is_directory();
  return s;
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
  // The chunk's records as read_record gives them (the device's bytes with
  // the journal laid over them), in one read into a buffer that needs no
  // clearing. The answers are what is kept, not the chunk.
  const SharedMftLayout layout = mft();
  const uint64_t start = first * size;  // at most number's offset in $MFT: cannot wrap
  if (start >= layout->size) return std::nullopt;
  const size_t length = size_t(std::min(kMftChunkSize, layout->size - start));
  const auto chunk = std::make_unique_for_overwrite<uint8_t[]>(length);
  if (!read_runs(layout->runs, start, std::span(chunk.get(), length))) return std::nullopt;
  std::optional<Stat> out;
  for (const uint64_t r : marked) {
    const size_t at = size_t((r - first) * size);  // below kMftChunkSize
    if (at > length || size > length - at) continue;  // past the end of $MFT
    const uint8_t* image = chunk.get() + at;
    const auto record = record::FileRecord::parse(std::vector<uint8_t>(image, image + size), r);
    if (!record) continue;
    auto stat = keepable_stat(*this, *record);
    if (!stat) continue;
    cache.listed_stats.insert(*stat);
    if (r == number) out = stat;
  }
  return out;
}

}  // namespace ntfs_core::volume
