// What the user reads about a read-only module volume: why it is read-only
// and what can be done about it, by the reason the module gave (none counts
// as not allowed). Used by the mount notification and the volume rows.
#pragma once

#include <optional>
#include <string>

#include "read_only_reason.h"

namespace varno {

std::string reasonText(std::optional<shared::ReadOnlyReason> reason);
// None when there is nothing to do but allow writing, or nothing at all.
std::optional<std::string> reasonHint(std::optional<shared::ReadOnlyReason> reason);

}  // namespace varno
