// Whether a volume being loaded may be written: the device's own
// writability, the user's permission (the shared settings or a marker file in
// the volume's root), and the engine's write-safety check with one attempt to
// recover an interrupted session. When writing is enabled, the journal is
// switched on and the volume marked clean. Decided once per load.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "engine.h"
#include "foundation/uuid.h"
#include "fskit/resource.h"
#include "read_only_reason.h"

namespace fsmodule {

inline constexpr std::string_view kWriteMarker = ".varnontfs-write-enabled";
inline constexpr std::string_view kRepairMarker = ".varnontfs-repair";

inline constexpr std::string_view kDeviceNotWritableLog =
    "read-only %{public}s: the device is not writable";
inline constexpr std::string_view kNotAllowedLog =
    "read-only %{public}s: not allowed by the user (%{public}s, %ld known, all %{bool}d)";
inline constexpr std::string_view kWritesRefusedLog = "writes refused on %{public}s: %{public}s";
inline constexpr std::string_view kReadOnlyLog = "read-only %{public}s: %{public}s";
inline constexpr std::string_view kRecoveredLog = "recovered %{public}s after an interrupted session";
inline constexpr std::string_view kNoJournalLog = "no journal on %{public}s: %{public}s";

struct RefusalPhrase {
  std::string_view phrase;
  shared::ReadOnlyReason reason;
};

// Tested in this order, case-sensitive, against the engine's texts.
inline constexpr std::array<RefusalPhrase, 7> kRefusalPhrases = {{
    {"log file is in use", shared::ReadOnlyReason::windowsLogInUse},
    {"hibernated", shared::ReadOnlyReason::windowsHibernated},
    {"needs repair", shared::ReadOnlyReason::needsRepair},
    {"marked dirty by another system", shared::ReadOnlyReason::markedDirty},
    {"pending maintenance", shared::ReadOnlyReason::markedDirty},
    {"unsupported", shared::ReadOnlyReason::unsupported},
    {"not fully initialized", shared::ReadOnlyReason::unsupported},
}};

// Absent reason: writable. The detail is the engine's text behind a refusal.
struct WriteDecision {
  std::optional<shared::ReadOnlyReason> reason;
  std::optional<std::string> detail;
  friend bool operator==(const WriteDecision&, const WriteDecision&) = default;
};

WriteDecision decideWritability(const fskit::BlockDeviceResource& resource, Engine& engine,
                                const foundation::UUID& uuid);

// The recover text decides when it holds a phrase, else the enable text,
// else the reason is `other`.
shared::ReadOnlyReason classifyRefusal(std::string_view enableText, std::string_view recoverText);

// The journal (a failure is logged; the volume is then written without it)
// and the clean mark (a failure is logged through engineError).
void beginWriting(Engine& engine, std::string_view name);

// A repair was asked for: by the settings, or by the repair marker file.
bool shouldRepair(Engine& engine, const foundation::UUID& uuid);

}  // namespace fsmodule
