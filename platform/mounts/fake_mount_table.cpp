/*
 * Keeps a map of fake volumes by mount id and answers the mount table's queries from it, including
 * the failures a test has set on a volume. The calls that change the table follow one pattern:
 * alter the map under the mutex, release it, then call signal(), which runs the watchers on the
 * calling thread. Volumes are looked up by exact mount point, except in disconnected(), which goes
 * by id. Test-side calls throw for an unknown mount point, while the platform-side ones report
 * ENOENT.
 */
#include "mounts/fake_mount_table.h"

#include <stdexcept>

namespace mounts {

// Registration handle: destroying it removes its own watcher. It refers to the table, so the table
// must outlive it.
class FakeMountTable::FakeWatch : public MountTable::Watch {
 public:
  FakeWatch(FakeMountTable& table, uint64_t id) : table_(table), id_(id) {}
  ~FakeWatch() override {
    std::lock_guard lock(table_.mutex_);
    table_.watchers_.erase(id_);
  }

 private:
  FakeMountTable& table_;
  uint64_t id_;
};

// The caller holds mutex_ and keeps it while using the iterator. When no volume matches it throws,
// so callers never see end() and leave before they signal.
std::map<int, FakeVolume>::iterator FakeMountTable::find(const std::string& mountPoint) {
  for (auto it = volumes_.begin(); it != volumes_.end(); ++it) {
    if (it->second.mountPoint == mountPoint) return it;
  }
  throw std::invalid_argument("no fake volume at " + mountPoint);
}

void FakeMountTable::signal() {
  // The callbacks are copied so that they run without the lock and may add or drop watches without
  // disturbing the map being walked. One that is dropped during this round is still called from
  // the copy.
  std::vector<std::function<void()>> watchers;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, watcher] : watchers_) watchers.push_back(watcher);
  }
  for (auto& watcher : watchers) watcher();
}

int FakeMountTable::mount(FakeVolume volume) {
  int id;
  {
    std::lock_guard lock(mutex_);
    id = nextId_++;
    volumes_[id] = std::move(volume);
  }
  signal();
  return id;
}

void FakeMountTable::unmount(const std::string& mountPoint) {
  {
    std::lock_guard lock(mutex_);
    volumes_.erase(find(mountPoint));
  }
  signal();
}

void FakeMountTable::rename(const std::string& mountPoint, const std::string& newMountPoint,
                            std::optional<std::string> newName) {
  {
    std::lock_guard lock(mutex_);
    auto& volume = find(mountPoint)->second;
    volume.mountPoint = newMountPoint;
    volume.values.name = std::move(newName);
  }
  signal();
}

FakeVolume& FakeMountTable::volume(const std::string& mountPoint) {
  std::lock_guard lock(mutex_);
  // A std::map keeps this reference valid while other volumes come and go; it ends when this
  // volume is unmounted or ejected.
  return find(mountPoint)->second;
}

void FakeMountTable::disconnect(const std::string& mountPoint) {
  {
    std::lock_guard lock(mutex_);
    find(mountPoint)->second.disconnected = true;
  }
  signal();
}

std::vector<std::string> FakeMountTable::ejected() const {
  std::lock_guard lock(mutex_);
  return ejected_;
}

std::vector<MountEntry> FakeMountTable::entries() {
  std::lock_guard lock(mutex_);
  std::vector<MountEntry> entries;
  // Ids only grow, so walking the map by key gives mount order.
  for (const auto& [id, volume] : volumes_) {
    const std::string options = volume.readOnly ? "ro" : "rw";
    entries.push_back(MountEntry{.mountId = id,
                                 .parentId = 1,
                                 .device = "0:" + std::to_string(id),
                                 .root = "/",
                                 .mountPoint = volume.mountPoint,
                                 .options = options,
                                 .fsType = volume.fsType,
                                 .source = volume.source,
                                 .superOptions = options});
  }
  return entries;
}

int FakeMountTable::statfs(const std::string& path, Statfs& out) {
  std::lock_guard lock(mutex_);
  for (const auto& [id, volume] : volumes_) {
    if (volume.mountPoint != path) continue;
    // A disconnected volume reports ENOTCONN even when statfsErrno is set as well. On failure, out
    // is left untouched.
    if (volume.statfsErrno || volume.disconnected) {
      errno = volume.disconnected ? ENOTCONN : volume.statfsErrno;
      return -1;
    }
    out.f_bsize = volume.blockSize;
    out.f_blocks = volume.blocks;
    out.f_bfree = volume.freeBlocks;
    out.f_bavail = volume.availableBlocks;
    out.f_flags = volume.readOnly ? MNT_RDONLY : 0;
    // A scratch entry, made to apply the same type name rule as real ones: "fuse.varnontfs" is
    // reported as "varnontfs".
    MountEntry entry;
    entry.fsType = volume.fsType;
    setTypeName(out, entry.typeName());
    return 0;
  }
  errno = ENOENT;
  return -1;
}

bool FakeMountTable::disconnected(const MountEntry& entry) {
  std::lock_guard lock(mutex_);
  // The id survives rename(), so an entry read before a move still finds its volume; an id no
  // longer in the table counts as not disconnected.
  auto found = volumes_.find(entry.mountId);
  return found != volumes_.end() && found->second.disconnected;
}

foundation::Result<VolumeValues> FakeMountTable::readVolumeValues(const std::string& path) {
  std::lock_guard lock(mutex_);
  for (const auto& [id, volume] : volumes_) {
    if (volume.mountPoint != path) continue;
    if (volume.valuesFailure) return foundation::failure(*volume.valuesFailure);
    return volume.values;
  }
  return foundation::failure(foundation::Error::posix(ENOENT));
}

foundation::Status FakeMountTable::unmountAndEject(const std::string& path) {
  {
    std::lock_guard lock(mutex_);
    // Searched here instead of with find(), because an unknown path has to come back as a failure
    // and not as an exception.
    auto it = volumes_.begin();
    while (it != volumes_.end() && it->second.mountPoint != path) ++it;
    if (it == volumes_.end()) return foundation::failure(foundation::Error::posix(ENOENT));
    // Read before the erase, which invalidates the iterator. A disconnected mount is detached even
    // when ejectFailure is set, as a busy volume would not hold it back.
    const bool detached = it->second.disconnected;
    if (it->second.ejectFailure && !detached) return foundation::failure(*it->second.ejectFailure);
    volumes_.erase(it);
    ejected_.push_back(detached ? path + " (detached)" : path);
  }
  signal();
  return {};
}

std::unique_ptr<MountTable::Watch> FakeMountTable::watch(std::function<void()> changed) {
  std::lock_guard lock(mutex_);
  // Ids are not reused, so destroying an old watch cannot remove a newer one. The callback is not
  // run on registration, and a caller that discards the result ends the watch at once.
  uint64_t id = nextWatcher_++;
  watchers_[id] = std::move(changed);
  return std::make_unique<FakeWatch>(*this, id);
}

}  // namespace mounts
