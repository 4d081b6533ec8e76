#include "interpolate.h"

namespace varno {

std::string interpolate(std::string_view format, std::string_view value) {
  constexpr std::string_view kPlaceholder = "%@";
  size_t at = format.find(kPlaceholder);
  if (at == std::string_view::npos) return std::string(format);
  std::string text(format.substr(0, at));
  text += value;
  text += format.substr(at + kPlaceholder.size());
  return text;
}

}  // namespace varno
