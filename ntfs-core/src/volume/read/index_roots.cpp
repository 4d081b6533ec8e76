#include "volume/read/index_roots.h"

#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "format/attribute_type.h"

namespace ntfs_core::volume {

namespace {

constexpr size_t kOffsetBytes = 4;

// Calls `take(place)` for each $INDEX_ROOT and $INDEX_ALLOCATION attribute of
// `directory`, in record order, while it answers true. False when `take`
// refused one or the record has no key. The whole walk is made, so every
// shorter walk the full parse makes succeeds too.
template <class Take>
bool each_part(const record::FileRecord& directory, Take&& take) {
  auto walk = directory.attributes();
  attribute::AttributeIter::Place place;
  const char* fault = nullptr;
  while (walk.next_place(place, fault)) {
    const uint32_t type = bytes::load_u32(place.bytes.data());
    if (type == attribute::kTypeAttributeList) return false;
    if (type != attribute::kTypeIndexRoot && type != attribute::kTypeIndexAllocation) continue;
    if (!take(place)) return false;
  }
  return fault == nullptr;
}

// Whether `directory` has the key `key`, compared in place.
bool has_key(const record::FileRecord& directory, const IndexRoots::Key& key) {
  if (directory.number != key.number) return false;
  const auto& parts = key.parts;
  size_t at = 0;
  const bool same = each_part(directory, [&](const attribute::AttributeIter::Place& place) {
    const size_t left = parts.size() - at;
    if (left < kOffsetBytes || left - kOffsetBytes < place.bytes.size()) return false;
    if (bytes::load_u32(parts.data() + at) != place.offset) return false;
    if (std::memcmp(parts.data() + at + kOffsetBytes, place.bytes.data(), place.bytes.size()) != 0)
      return false;
    at += kOffsetBytes + place.bytes.size();
    return true;
  });
  return same && at == parts.size();
}

}  // namespace

std::optional<IndexRoots::Key> IndexRoots::key(const record::FileRecord& directory) {
  Key out{directory.number, {}};
  const bool keyed = each_part(directory, [&](const attribute::AttributeIter::Place& place) {
    // An attribute lies inside a record, far below 4 GiB.
    const size_t at = out.parts.size();
    out.parts.resize(at + kOffsetBytes + place.bytes.size());
    bytes::store_u32(out.parts.data() + at, uint32_t(place.offset));
    std::memcpy(out.parts.data() + at + kOffsetBytes, place.bytes.data(), place.bytes.size());
    return true;
  });
  if (!keyed) return std::nullopt;
  return out;
}

std::optional<DirectoryIndex> IndexRoots::find(const record::FileRecord& directory) {
  std::lock_guard lock(lock_);
  for (auto& e : entries_) {
    if (!e || e->key.number != directory.number) continue;
    if (e->first_attribute == directory.first_attribute && e->used == directory.used &&
        e->image == directory.data)
      return e->index;
    if (!has_key(directory, e->key)) return std::nullopt;  // one entry per record
    e->first_attribute = directory.first_attribute;
    e->used = directory.used;
    e->image = directory.data;
    return e->index;
  }
  return std::nullopt;
}

void IndexRoots::insert(const record::FileRecord& directory, Key key, const DirectoryIndex& index) {
  std::lock_guard lock(lock_);
  Entry entry{std::move(key), index, directory.first_attribute, directory.used, directory.data};
  // One entry per record: an older key of it is most likely outdated, and a
  // lookup then walks the record once. A second reader may also have kept
  // this very key meanwhile.
  for (auto& e : entries_) {
    if (!e || e->key.number != entry.key.number) continue;
    e = std::move(entry);
    return;
  }
  entries_[next_] = std::move(entry);
  next_ = (next_ + 1) % entries_.size();
}

void IndexRoots::clear() {
  std::lock_guard lock(lock_);
  std::fill(entries_.begin(), entries_.end(), std::nullopt);
  next_ = 0;
}

}  // namespace ntfs_core::volume
