/*
 * Answers from the given settings whether a volume may be written or repaired at the moment `now`,
 * looking the volume up by its UUID string.
 */
#include "settings_queries.h"

namespace shared {

namespace {

// The pointer leads into `settings` and is valid only while that map entry lives.
const VolumeSetting* settingFor(const foundation::UUID& uuid, const WriteSettings& settings) {
  auto found = settings.volumes.find(uuid.uuidString());
  return found == settings.volumes.end() ? nullptr : &found->second;
}

}  // namespace

bool isWriteGranted(const foundation::UUID& uuid, foundation::Date now,
                    const WriteSettings& settings) {
  if (settings.writeAll) return true;
  const VolumeSetting* setting = settingFor(uuid, settings);
  if (setting == nullptr) return false;
  if (setting->alwaysWrite) return true;
  // A grant ends at its deadline: until 100, it holds at 99 but not at 100.
  return setting->grantedUntil && *setting->grantedUntil > now;
}

bool isRepairRequested(const foundation::UUID& uuid, foundation::Date now,
                       const WriteSettings& settings) {
  // Neither writeAll nor alwaysWrite implies a repair.
  const VolumeSetting* setting = settingFor(uuid, settings);
  return setting != nullptr && setting->repairUntil && *setting->repairUntil > now;
}

}  // namespace shared
