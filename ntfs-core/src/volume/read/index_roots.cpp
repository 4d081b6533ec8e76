#include "volume/read/index_roots.h"

#include <algorithm>

namespace ntfs_core::volume {

namespace {

bool same_image(const record::FileRecord& r, uint64_t number, size_t first_attribute, size_t used,
                const std::vector<uint8_t>& image) {
  return r.number == number && r.first_attribute == first_attribute && r.used == used &&
         r.data == image;
}

}  // namespace

std::optional<DirectoryIndex> IndexRoots::find(const record::FileRecord& directory) const {
  std::lock_guard lock(lock_);
  for (const auto& e : entries_)
    if (e && same_image(directory, e->number, e->first_attribute, e->used, e->image)) return e->index;
  return std::nullopt;
}

void IndexRoots::insert(const record::FileRecord& directory, const DirectoryIndex& index) {
  std::lock_guard lock(lock_);
  // A second reader may have kept the same image meanwhile.
  for (auto& e : entries_)
    if (e && same_image(directory, e->number, e->first_attribute, e->used, e->image)) return;
  entries_[next_] = Entry{directory.number, directory.first_attribute, directory.used,
                          directory.data, index};
  next_ = (next_ + 1) % entries_.size();
}

void IndexRoots::clear() {
  std::lock_guard lock(lock_);
  std::fill(entries_.begin(), entries_.end(), std::nullopt);
  next_ = 0;
}

}  // namespace ntfs_core::volume
