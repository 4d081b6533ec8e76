/*
 * Makes valid UTF-8 of engine bytes by a round trip through ICU's UTF-16 string, and counts UTF-16
 * units from the lead bytes alone, without converting.
 */
#include "utf8.h"

#include <unicode/unistr.h>

namespace fsmodule {

std::string decodeUtf8Lossy(std::string_view bytes) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), int32_t(bytes.size())))
      .toUTF8String(out);
  return out;
}

std::string decodeUtf8UpToNul(std::string_view bytes) {
  const size_t nul = bytes.find('\0');
  return decodeUtf8Lossy(nul == std::string_view::npos ? bytes : bytes.substr(0, nul));
}

size_t utf16Length(std::string_view utf8) {
  size_t units = 0;
  for (const char c : utf8) {
    const auto byte = static_cast<unsigned char>(c);
    // Continuation bytes (10xxxxxx) add nothing: C3 A9 counts 1, while F0 9F 98 80 counts 1 here
    // and 1 on the next line.
    if ((byte & 0xC0) != 0x80) ++units;  // a scalar starts
    if (byte >= 0xF0) ++units;           // four bytes: a surrogate pair
  }
  return units;
}

}  // namespace fsmodule
