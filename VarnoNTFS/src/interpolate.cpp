/*
 * Fills a text's placeholders in one pass from left to right.
 */
#include "interpolate.h"

namespace varno {

std::string interpolate(std::string_view format, std::initializer_list<std::string_view> values) {
  constexpr std::string_view kPlaceholder = "%@";
  std::string text;
  for (std::string_view value : values) {
    size_t at = format.find(kPlaceholder);
    if (at == std::string_view::npos) break;
    text += format.substr(0, at);
    text += value;
    // Dropping the filled part keeps inserted values from being searched: "%@ (%@)" with "1.2" and
    // "34" gives "1.2 (34)".
    format.remove_prefix(at + kPlaceholder.size());
  }
  text += format;
  return text;
}

}  // namespace varno
