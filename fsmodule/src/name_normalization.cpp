/*
 * Normalises names to NFC while leaving scalars in certain ranges untouched, and compares names by
 * full NFC. normalizedName collects ordinary scalars in a run, normalises it when a kept scalar or
 * the end is reached, and copies kept scalars as they are.
 */
#include "name_normalization.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace fsmodule {

namespace {

struct ScalarRange {
  char32_t first;
  char32_t last;
};

// Both ends are inclusive.
constexpr ScalarRange kKeptRanges[] = {
    {0x2000, 0x2FFF},
    {0xF900, 0xFAFF},
    {0x2F800, 0x2FAFF},
};

std::string nfc(const icu::UnicodeString& run) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
  std::string out;
  // If ICU fails, the text is returned unnormalised rather than lost.
  if (U_FAILURE(status)) {
    run.toUTF8String(out);
    return out;
  }
  icu::UnicodeString normal = normalizer->normalize(run, status);
  (U_FAILURE(status) ? run : normal).toUTF8String(out);
  return out;
}

// ASCII text is its own normal form (and holds no kept scalar): the common
// name needs no conversion at all.
bool isAscii(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

icu::UnicodeString fromUtf8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
}

}  // namespace

bool isKeptScalar(char32_t scalar) {
  for (const auto& r : kKeptRanges)
    if (scalar >= r.first && scalar <= r.last) return true;
  return false;
}

std::string normalizedName(std::string_view name) {
  if (isAscii(name)) return std::string(name);
  const icu::UnicodeString text = fromUtf8(name);
  std::string result;
  icu::UnicodeString run;
  for (int32_t i = 0; i < text.length();) {
    const UChar32 scalar = text.char32At(i);
    const int32_t next = text.moveIndex32(i, 1);
    if (isKeptScalar(char32_t(scalar))) {
      // The pending run goes out first to preserve order: e, U+0301, U+212B gives U+00E9 followed
      // by an unchanged U+212B.
      result += nfc(run);
      run.remove();
      text.tempSubStringBetween(i, next).toUTF8String(result);
    } else {
      run.append(scalar);
    }
    i = next;
  }
  result += nfc(run);
  return result;
}

bool canonicallyEquivalent(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (isAscii(a) && isAscii(b)) return false;
  // The kept ranges do not apply here: U+212B equals U+00C5 in this comparison, though
  // normalizedName keeps them apart.
  return nfc(fromUtf8(a)) == nfc(fromUtf8(b));
}

}  // namespace fsmodule
