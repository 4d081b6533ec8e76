/*
 * Settles at load whether a volume is written. The checks run in order: the device, the
 * permission, then the engine, which gets one recovery between two tries at enabling writes. Each
 * refusal returns at once with its reason, so an empty decision is reached only after beginWriting
 * has run. The settings are read afresh for each decision, and the marker files are looked up in
 * the volume's root.
 */
#include "write_policy.h"

#include "engine_error.h"
#include "foundation/date.h"
#include "module_logger.h"
#include "settings_queries.h"
#include "shared_store.h"

namespace fsmodule {

namespace {

shared::WriteSettings currentSettings() {
  return shared::readWriteSettings(shared::kWriteSettingsFile).value_or(shared::WriteSettings{});
}

// Only the marker's existence counts; any failure reads as absent.
bool hasMarker(Engine& engine, std::string_view marker) {
  return engine.lookup(Engine::rootRecord(), marker).has_value();
}

std::optional<shared::ReadOnlyReason> phraseReason(std::string_view text) {
  // Table order decides, not the position in the text: a text with both "unsupported" and
  // "hibernated" gives windowsHibernated.
  for (const auto& p : kRefusalPhrases)
    if (text.find(p.phrase) != std::string_view::npos) return p.reason;
  return std::nullopt;
}

}  // namespace

shared::ReadOnlyReason classifyRefusal(std::string_view enableText, std::string_view recoverText) {
  if (auto reason = phraseReason(recoverText)) return *reason;
  if (auto reason = phraseReason(enableText)) return *reason;
  return shared::ReadOnlyReason::other;
}

WriteDecision decideWritability(const fskit::BlockDeviceResource& resource, Engine& engine,
                                const foundation::UUID& uuid) {
  const std::string& name = resource.bsdName();
  if (!resource.isWritable()) {
    moduleLogger().info(kDeviceNotWritableLog, name);
    return {shared::ReadOnlyReason::deviceReadOnly, std::nullopt};
  }
  const bool marker = hasMarker(engine, kWriteMarker);
  // Read even when the marker already allows writing.
  const shared::WriteSettings settings = currentSettings();
  if (!marker && !shared::isWriteGranted(uuid, foundation::Date::now(), settings)) {
    moduleLogger().info(kNotAllowedLog, name, uuid.uuidString(), long(settings.volumes.size()),
                        settings.writeAll);
    return {shared::ReadOnlyReason::notAllowed, std::nullopt};
  }
  if (ntfs_enable_writes(engine.handle()) != 0) {
    // Kept from before the recovery, since classifyRefusal falls back on it when the recovery's
    // text holds no known phrase.
    const std::string enableText = lastErrorText();
    moduleLogger().info(kWritesRefusedLog, name, enableText);
    if (ntfs_recover(engine.handle()) != 0) {
      const std::string recoverText = lastErrorText();
      moduleLogger().info(kReadOnlyLog, name, recoverText);
      return {classifyRefusal(enableText, recoverText), recoverText};
    }
    moduleLogger().info(kRecoveredLog, name);
    // A successful recovery does not count as enabling, so writes are asked for again; a second
    // refusal is not matched against the phrases.
    if (ntfs_enable_writes(engine.handle()) != 0)
      return {shared::ReadOnlyReason::other, lastErrorText()};
  }
  beginWriting(engine, name);
  return {};
}

// Returns nothing, so a failure in here leaves the caller's decision at writable.
void beginWriting(Engine& engine, std::string_view name) {
  if (!engine.enableJournal()) moduleLogger().info(kNoJournalLog, name, lastErrorText());
  engine.tally().add(TallyKey::markClean);
  if (const int32_t code = ntfs_mark_clean(engine.handle()); code != 0) (void)engineError(code);
}

bool shouldRepair(Engine& engine, const foundation::UUID& uuid) {
  // A request in the settings answers without a lookup in the volume.
  if (shared::isRepairRequested(uuid, foundation::Date::now(), currentSettings())) return true;
  return hasMarker(engine, kRepairMarker);
}

}  // namespace fsmodule
