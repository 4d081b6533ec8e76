/*
 * Implements the bounded field accessors and the conversions between UTF-8 and UTF-16. The
 * accessors test the range with fits() before the unchecked load or store. The conversions differ
 * on bad input: towards UTF-8 each unpaired surrogate is replaced and the rest kept, while towards
 * UTF-16 the first malformed sequence rejects the whole string.
 */
#include "base/bytes.h"

namespace ntfs_core::bytes {

Result<uint16_t> u16_at(ByteSpan b, uint64_t offset) {
  if (!fits(b.size(), offset, 2)) return corrupt(kFieldOutOfBounds);
  return load_u16(b.data() + offset);
}

Result<uint32_t> u32_at(ByteSpan b, uint64_t offset) {
  if (!fits(b.size(), offset, 4)) return corrupt(kFieldOutOfBounds);
  return load_u32(b.data() + offset);
}

Result<uint64_t> u64_at(ByteSpan b, uint64_t offset) {
  if (!fits(b.size(), offset, 8)) return corrupt(kFieldOutOfBounds);
  return load_u64(b.data() + offset);
}

// A failed store leaves the buffer untouched, as the range is tested before the first byte is
// written.
Status put_u16(MutableByteSpan b, uint64_t offset, uint16_t v) {
  if (!fits(b.size(), offset, 2)) return corrupt(kFieldOutOfBounds);
  store_u16(b.data() + offset, v);
  return {};
}

Status put_u32(MutableByteSpan b, uint64_t offset, uint32_t v) {
  if (!fits(b.size(), offset, 4)) return corrupt(kFieldOutOfBounds);
  store_u32(b.data() + offset, v);
  return {};
}

Status put_u64(MutableByteSpan b, uint64_t offset, uint64_t v) {
  if (!fits(b.size(), offset, 8)) return corrupt(kFieldOutOfBounds);
  store_u64(b.data() + offset, v);
  return {};
}

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Picks the shortest form for the code point; U+20AC takes three bytes, E2 82 AC. Callers must not
// pass surrogates, which would be encoded as they are.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

bool is_high(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::string utf16_to_utf8(std::u16string_view s) {
  std::string out;
  utf16_to_utf8(s, out);
  return out;
}

void utf16_to_utf8(std::u16string_view s, std::string& out) {
  out.clear();
  // Most names are ASCII alone: those are copied a unit per byte.
  size_t ascii = 0;
  while (ascii < s.size() && s[ascii] < 0x80) ++ascii;
  if (ascii == s.size()) {
    out.resize(ascii);
    for (size_t i = 0; i < ascii; ++i) out[i] = char(s[i]);
    return;
  }
  // Three bytes per unit is the upper bound, since a surrogate pair gives four bytes for two
  // units.
  out.reserve(s.size() * 3);
  for (size_t i = 0; i < s.size(); ++i) {
    char16_t u = s[i];
    if (is_high(u) && i + 1 < s.size() && is_low(s[i + 1])) {
      // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
      append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(s[i + 1]) - 0xDC00));
      ++i;
    } else if (is_high(u) || is_low(u)) {
      // Consumes this unit alone, so a valid character after a stray high surrogate still decodes.
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, u);
    }
  }
}

std::string utf16le_lossy(ByteSpan b) {
  std::u16string units;
  units.reserve(b.size() / 2);
  for (size_t i = 0; i + 1 < b.size(); i += 2) units += char16_t(load_u16(b.data() + i));
  return utf16_to_utf8(units);
}

std::optional<std::u16string> utf8_to_utf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    uint8_t c = uint8_t(s[i]);
    char32_t cp;
    size_t n;
    if (c < 0x80) { cp = c; n = 1; }
    else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; n = 2; }
    else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; n = 3; }
    else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; n = 4; }
    else return std::nullopt;
    // The continuation bytes must lie inside the input before the loop below reads them.
    if (i + n > s.size()) return std::nullopt;
    for (size_t k = 1; k < n; ++k) {
      uint8_t cc = uint8_t(s[i + k]);
      if ((cc & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Reject overlong forms, surrogates and values past U+10FFFF.
    static constexpr char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    // kMin is indexed by sequence length: C0 80 decodes to 0, below the two-byte minimum 0x80, and
    // is refused.
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    if (cp >= 0x10000) {
      // The subtraction leaves 20 bits to split: U+1F600 becomes 0xF600, giving D800 + 0x3D and
      // DC00 + 0x200.
      cp -= 0x10000;
      out += char16_t(0xD800 + (cp >> 10));
      out += char16_t(0xDC00 + (cp & 0x3FF));
    } else {
      out += char16_t(cp);
    }
    i += n;
  }
  return out;
}

}  // namespace ntfs_core::bytes
