/*
 * Accepts only 36-character hyphenated UUID text and returns it with its hex digits in upper case.
 */
#include "mounts/volume_values.h"

#include <cctype>

namespace mounts {

std::optional<std::string> canonicalUUIDString(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string out(text);
  for (size_t i = 0; i < out.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    // Passing a negative char to isxdigit or toupper would be undefined behaviour.
    unsigned char c = static_cast<unsigned char>(out[i]);
    if (hyphen ? c != '-' : !std::isxdigit(c)) return std::nullopt;
    out[i] = static_cast<char>(std::toupper(c));
  }
  return out;
}

}  // namespace mounts
