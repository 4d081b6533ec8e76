/*
 * Turns a byte count into a short size text: divides the magnitude by the base until it fits a
 * unit, rounds to that unit's digits, then drops trailing zeros and restores the sign.
 */
#include "foundation/byte_count_formatter.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace foundation {

namespace {

constexpr std::array<std::string_view, 6> kUnits = {"KB", "MB", "GB", "TB", "PB", "EB"};
constexpr std::array<int, 6> kFractionDigits = {0, 1, 2, 2, 2, 2};

std::string trimmed(std::string number) {
  // Without a point the zeros are significant: "120" must not become "12".
  if (number.find('.') == std::string::npos) return number;
  while (number.back() == '0') number.pop_back();
  if (number.back() == '.') number.pop_back();
  return number;
}

}  // namespace

std::string stringFromByteCount(int64_t byteCount, ByteCountFormatterCountStyle countStyle) {
  if (byteCount == 0) return "Zero KB";
  std::string sign = byteCount < 0 ? "-" : "";
  // The magnitude as unsigned, so INT64_MIN does not overflow.
  uint64_t magnitude = byteCount < 0 ? uint64_t(0) - uint64_t(byteCount) : uint64_t(byteCount);
  const double base = countStyle == ByteCountFormatterCountStyle::file ? 1000.0 : 1024.0;
  if (double(magnitude) < base) return sign + std::to_string(magnitude) + (magnitude == 1 ? " byte" : " bytes");

  double value = double(magnitude) / base;
  size_t unit = 0;
  // 1,500,000 in file style starts as 1500 KB and divides once more to 1.5 MB. Stopping at the
  // last unit keeps the index inside both arrays.
  while (unit + 1 < kUnits.size() && value >= base) {
    value /= base;
    ++unit;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", kFractionDigits[unit], value);
  // Rounding may reach the next unit: 999,999 bytes is "1 MB", not "1000 KB".
  if (std::strtod(text, nullptr) >= base && unit + 1 < kUnits.size()) {
    ++unit;
    // Formats the unrounded value again with the next unit's digits: 0.999999 becomes "1.0", then
    // "1".
    std::snprintf(text, sizeof text, "%.*f", kFractionDigits[unit], value / base);
  }
  return sign + trimmed(text) + " " + std::string(kUnits[unit]);
}

}  // namespace foundation
