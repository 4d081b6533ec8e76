// The rescan of the mounted volumes and the upkeep of their names in the
// settings.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>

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

// A status that says the volume is writable while it is mounted read-only
// (or the other way round) was written for another mount: a copy of the
// volume (same serial number, same UUID) mounted elsewhere.
bool describesThisMount(const shared::VolumeStatus& status, bool readOnly) { return status.writable != readOnly; }

}  // namespace

MountedVolume VolumeMonitor::describe(const std::filesystem::path& path, const mounts::Statfs* info, bool ours) {
  MountedVolume volume;
  volume.url = path;
  volume.ours = ours;
  auto values = platform_.mountTable.volumeValues(path.string());
  volume.id = values && values->uuidString ? *values->uuidString : path.string();
  volume.name = values && values->name ? *values->name : lastPathComponent(path);
  if (!info) {
    volume.disconnected = true;
    volume.readOnly = true;
    return volume;
  }
  volume.total = byteCount(info->f_blocks, info->f_bsize);
  volume.free = byteCount(info->f_bavail, info->f_bsize);
  volume.readOnly = (info->f_flags & mounts::MNT_RDONLY) != 0;
  if (auto uuid = foundation::UUID::fromString(volume.id)) {
    volume.status = readStatus(shared::statusPath(*uuid));
    if (volume.status && !describesThisMount(*volume.status, volume.readOnly)) volume.status.reset();
  }
  return volume;
}

void VolumeMonitor::refresh(std::optional<std::filesystem::path> mounted) {
  checkExtension();

  std::vector<MountedVolume> found;
  for (const auto& entry : platform_.mountTable.entries()) {
    const std::string& point = entry.mountPoint;
    mounts::Statfs info{};
    if (platform_.mountTable.statfs(point, info) != 0) {
      // A mount whose server ended is listed, so that it can be ejected.
      if (errno != ENOTCONN || entry.typeName() != kModuleTypeName) continue;
      found.push_back(describe(point, nullptr, true));
      continue;
    }
    std::string_view type(info.f_fstypename, strnlen(info.f_fstypename, sizeof info.f_fstypename));
    if (type != kModuleTypeName && type != kSystemDriverTypeName) continue;
    found.push_back(describe(point, &info, type == kModuleTypeName));
  }
  volumes.set(sortedForDisplay(std::move(found)));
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

// By name in the Finder's order. Volumes whose names compare equal keep the
// order in which their mount points were first listed: a remount puts a
// volume at the end of the mount table (and out of the list in between), not
// at another place on the screen. Mount points new to the list are ranked in
// mount-table order.
std::vector<MountedVolume> VolumeMonitor::sortedForDisplay(std::vector<MountedVolume> found) {
  std::vector<std::pair<uint64_t, MountedVolume>> ranked;
  for (auto& volume : found) {
    auto [rank, added] = displayRanks_.try_emplace(volume.url.string(), displayRanks_.size());
    ranked.emplace_back(rank->second, std::move(volume));
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    int order = localizedStandardCompare(a.second.name, b.second.name);
    return order != 0 ? order < 0 : a.first < b.first;
  });
  std::vector<MountedVolume> sorted;
  for (auto& [rank, volume] : ranked) sorted.push_back(std::move(volume));
  return sorted;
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
