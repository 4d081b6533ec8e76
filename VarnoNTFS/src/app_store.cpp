/*
 * Binds the shared store's generic record functions to the volume status, which is read, and the
 * write settings, which are written.
 */
#include "app_store.h"

#include "shared_store.h"

namespace varno {

std::optional<shared::VolumeStatus> readStatus(std::string_view relativePath) {
  return shared::readRecord<shared::VolumeStatus>(relativePath);
}

void saveSettings(const shared::WriteSettings& settings) { shared::writeRecord(settings, shared::kWriteSettingsFile); }

}  // namespace varno
