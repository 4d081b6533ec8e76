#include "format/collation.h"

#include <bit>
#include <cstring>

#include "base/bytes.h"
#include "format/filename.h"

namespace ntfs_core::collation {

namespace {

struct Units {
  std::u16string_view units;
  size_t size() const { return units.size(); }
  uint16_t operator[](size_t i) const { return uint16_t(units[i]); }
};

// How many leading units of `a` and the UTF-16LE bytes `b` are the same as
// stored (at most `n`): units equal before mapping are equal after it, so
// collation skips them without the table. Names in one directory often share
// a long prefix.
size_t same_prefix(const char16_t* a, const uint8_t* b, size_t n) {
  size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 4 <= n; i += 4) {
      uint64_t x = 0, y = 0;
      std::memcpy(&x, a + i, sizeof x);
      std::memcpy(&y, b + 2 * i, sizeof y);
      if (x != y) break;
    }
  }
  while (i < n && uint16_t(a[i]) == bytes::load_u16(b + 2 * i)) ++i;
  return i;
}

template <class A, class B>
std::strong_ordering walk(Upcase upcase, const A& a, const B& b, size_t from = 0) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = from; i < n; ++i) {
    uint16_t x = upcase[a[i]];
    uint16_t y = upcase[b[i]];
    if (x != y) return x <=> y;
  }
  return a.size() <=> b.size();
}

// Length of the UTF-8 sequence a lead byte announces (1 for a stray byte).
size_t sequence_length(uint8_t lead) {
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

}  // namespace

std::u16string collation_units(std::string_view s) {
  if (auto whole = bytes::utf8_to_utf16(s)) return *std::move(whole);
  std::u16string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t n = std::min(sequence_length(uint8_t(s[i])), s.size() - i);
    if (auto one = bytes::utf8_to_utf16(s.substr(i, n))) {
      out += *one;
      i += n;
    } else {
      out += u'\uFFFD';
      ++i;
    }
  }
  return out;
}

std::strong_ordering collate(Upcase upcase, std::u16string_view a, std::u16string_view b) {
  return walk(upcase, Units{a}, Units{b});
}

std::strong_ordering collate_bytes(Upcase upcase, std::u16string_view a,
                                   std::span<const uint8_t> b) {
  const filename::Utf16le units{b};
  const size_t n = std::min(a.size(), units.size());
  return walk(upcase, Units{a}, units, same_prefix(a.data(), b.data(), n));
}

std::strong_ordering collate_bytes(Upcase upcase, std::span<const uint8_t> a,
                                   std::span<const uint8_t> b) {
  return walk(upcase, filename::Utf16le{a}, filename::Utf16le{b});
}

std::strong_ordering collate_str(Upcase upcase, std::string_view a, std::u16string_view b) {
  return collate(upcase, collation_units(a), b);
}

std::strong_ordering collate_strs(Upcase upcase, std::string_view a, std::string_view b) {
  return collate(upcase, collation_units(a), collation_units(b));
}

bool units_equal(std::span<const uint8_t> a, std::u16string_view b) {
  filename::Utf16le x{a};
  if (x.size() != b.size()) return false;
  for (size_t i = 0; i < b.size(); ++i)
    if (x[i] != b[i]) return false;
  return true;
}

}  // namespace ntfs_core::collation
