// The rescan of the mounted volumes and the upkeep of their names in the
// settings.
#include <algorithm>
#include <cstring>
#include <limits>

#include "app_store.h"
#include "foundation/uuid.h"
#include "localized_standard_compare.h"
#include "mounts/statfs_record.h"
#include "shared_store.h"
#include "url_path.h"
#include "volume_monitor.h"

namespace varno {

namespace {

constexpr std::string_view kModuleTypeName = "varnontfs";
constexpr std::string_view kSystemDriverTypeName = "ntfs";

// blocks x block size in bytes; beyond what a signed 64-bit count holds, the
// largest it holds.
int64_t byteCount(uint64_t blocks, uint32_t blockSize) {
  uint64_t bytes;
  if (__builtin_mul_overflow(blocks, uint64_t(blockSize), &bytes) || bytes > uint64_t(INT64_MAX)) return INT64_MAX;
  return int64_t(bytes);
}

}  // namespace

MountedVolume VolumeMonitor::describe(const std::filesystem::path& path, const mounts::Statfs& info, bool ours) {
  MountedVolume volume;
  volume.url = path;
  volume.ours = ours;
  auto values = platform_.mountTable.volumeValues(path.string());
  volume.id = values && values->uuidString ? *values->uuidString : path.string();
  volume.name = values && values->name ? *values->name : lastPathComponent(path);
  volume.total = byteCount(info.f_blocks, info.f_bsize);
  volume.free = byteCount(info.f_bavail, info.f_bsize);
  volume.readOnly = (info.f_flags & mounts::MNT_RDONLY) != 0;
  if (auto uuid = foundation::UUID::fromString(volume.id)) volume.status = readStatus(shared::statusPath(*uuid));
  return volume;
}

void VolumeMonitor::refresh(std::optional<std::filesystem::path> mounted) {
  checkExtension();

  std::vector<MountedVolume> found;
  for (const auto& point : platform_.mountTable.mountedVolumePaths()) {
    mounts::Statfs info{};
    if (platform_.mountTable.statfs(point, info) != 0) continue;
    std::string_view type(info.f_fstypename, strnlen(info.f_fstypename, sizeof info.f_fstypename));
    if (type != kModuleTypeName && type != kSystemDriverTypeName) continue;
    found.push_back(describe(point, info, type == kModuleTypeName));
  }
  std::stable_sort(found.begin(), found.end(), [](const MountedVolume& a, const MountedVolume& b) {
    return localizedStandardCompare(a.name, b.name) < 0;
  });
  volumes.set(std::move(found));
  noteRunningRepairs();
  syncSettingNames();

  if (!mounted) return;
  auto wanted = standardizedPath(*mounted);
  for (const auto& volume : volumes.peek()) {
    if (standardizedPath(volume.url) != wanted) continue;
    if (onMount.peek()) {
      MountedVolume copy = volume;  // onMount may rescan and replace volumes
      auto callback = onMount.peek();
      callback(copy);
    }
    return;
  }
}

void VolumeMonitor::syncSettingNames() {
  shared::WriteSettings copy = settings.peek();
  for (const auto& volume : volumes.peek()) {
    if (!volume.ours) continue;
    auto entry = copy.volumes.find(volume.id);
    if (entry != copy.volumes.end() && entry->second.name != volume.name) entry->second.name = volume.name;
  }
  if (copy == settings.peek()) return;
  settings.set(std::move(copy));
  saveSettings(settings.peek());
}

}  // namespace varno
