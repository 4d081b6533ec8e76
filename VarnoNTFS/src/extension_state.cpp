/*
 * Gives each registration state its log text; only elsewhere adds the path, quoted but with no
 * escaping inside.
 */
#include "extension_state.h"

namespace varno {

std::string ExtensionState::text() const {
  switch (kind_) {
    case Kind::unknown: return "unknown";
    case Kind::enabled: return "enabled";
    case Kind::disabled: return "disabled";
    case Kind::missing: return "missing";
    case Kind::elsewhere: return "elsewhere(\"" + path_ + "\")";
  }
  return "unknown";
}

}  // namespace varno
