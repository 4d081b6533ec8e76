/*
 * Validates UTF-8 by decoding each scalar, and gives a name a string form only when all its bytes
 * pass.
 */
#include "fskit/file_name.h"

#include <cstdint>

namespace fskit {

bool isValidUtf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    uint8_t lead = uint8_t(bytes[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    size_t length;
    uint32_t minimum;
    uint32_t scalar;
    if ((lead & 0xE0) == 0xC0) {
      length = 2, minimum = 0x80, scalar = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, minimum = 0x800, scalar = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, minimum = 0x10000, scalar = lead & 0x07;
    } else {
      return false;
    }
    // Refuses a sequence cut off by the end before its continuation bytes are read.
    if (bytes.size() - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      uint8_t next = uint8_t(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      scalar = (scalar << 6) | (next & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past the Unicode range: C0 80 decodes to 0,
    // below the two-byte minimum of 0x80.
    if (scalar < minimum || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

std::optional<std::string> FileName::string() const {
  if (!isValidUtf8(bytes_)) return std::nullopt;
  return bytes_;
}

}  // namespace fskit
