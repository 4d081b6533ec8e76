/*
 * Turns a format and its typed arguments into one line of text, without handing the caller's
 * format to printf. render copies plain characters; at a '%' it has parseConversion read the
 * modifiers and the letter, takes the next argument and lets convert check that its type suits the
 * letter. What cannot be shown becomes kBadArgument, so a bad format still yields a line.
 */
#include "oslog/log_format.h"

#include <cinttypes>
#include <cstdio>

namespace oslog {

namespace {

constexpr std::string_view kBadArgument = "<?>";

struct Conversion {
  bool boolean = false;
  int shortness = 0;  // number of 'h' modifiers
  char letter = 0;
};

// Reads the conversion after a '%' at text[i]; advances i past it. A letter
// of 0 means the format ended inside the conversion.
Conversion parseConversion(std::string_view text, size_t& i) {
  Conversion c;
  while (i < text.size() && text[i] == '{') {
    size_t close = text.find('}', i);
    if (close == std::string_view::npos) {
      i = text.size();
      return c;
    }
    // Other annotations are skipped without effect. Several may stand in a row, since the loop
    // goes on after each '}'.
    if (text.substr(i + 1, close - i - 1) == "bool") c.boolean = true;
    i = close + 1;
  }
  for (; i < text.size(); ++i) {
    char ch = text[i];
    if (ch == 'h') {
      ++c.shortness;
    } else if (ch == 'l' || ch == 'z' || ch == 'j' || ch == 't' || ch == 'q') {
      // widths other than 'h' do not change how a 64-bit value prints
    } else {
      c.letter = ch;
      ++i;
      break;
    }
  }
  return c;
}

// Narrows the value as the 'h' modifiers ask: 0x1FF with %hhu keeps its low byte and prints 255,
// while 200 with %hhd is read as int8_t and prints -56.
std::string integerText(const Conversion& c, const Argument& argument) {
  const int64_t* signedValue = std::get_if<int64_t>(&argument);
  const uint64_t* unsignedValue = std::get_if<uint64_t>(&argument);
  if (signedValue == nullptr && unsignedValue == nullptr) return std::string(kBadArgument);
  uint64_t bits = signedValue ? uint64_t(*signedValue) : *unsignedValue;
  if (c.boolean) return bits != 0 ? "true" : "false";
  if (c.shortness == 1) bits &= 0xFFFF;
  if (c.shortness >= 2) bits &= 0xFF;
  // The longest results have 20 characters (UINT64_MAX, or a sign and 19 digits), so 32 bytes
  // suffice.
  char buffer[32];
  switch (c.letter) {
    case 'd':
    case 'i': {
      int64_t value = signedValue ? *signedValue : int64_t(bits);
      if (c.shortness == 1) value = int16_t(bits);
      if (c.shortness >= 2) value = int8_t(bits);
      std::snprintf(buffer, sizeof buffer, "%" PRId64, value);
      break;
    }
    case 'x': std::snprintf(buffer, sizeof buffer, "%" PRIx64, bits); break;
    case 'X': std::snprintf(buffer, sizeof buffer, "%" PRIX64, bits); break;
    default: std::snprintf(buffer, sizeof buffer, "%" PRIu64, bits); break;
  }
  return buffer;
}

std::string convert(const Conversion& c, const Argument* argument) {
  if (argument == nullptr) return std::string(kBadArgument);
  switch (c.letter) {
    case 's':
      if (auto* text = std::get_if<std::string>(argument)) return *text;
      return std::string(kBadArgument);
    case 'f':
    case 'g':
    case 'e':
      if (auto* value = std::get_if<double>(argument)) {
        char buffer[64];
        // Built from the letter alone, so printf sees one conversion for one double, with its
        // default precision.
        char conversion[] = {'%', c.letter, 0};
        std::snprintf(buffer, sizeof buffer, conversion, *value);
        return buffer;
      }
      return std::string(kBadArgument);
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'X': return integerText(c, *argument);
    default: return std::string(kBadArgument);
  }
}

}  // namespace

std::string render(std::string_view format, std::span<const Argument> arguments) {
  std::string out;
  out.reserve(format.size() + 32);
  size_t next = 0;
  size_t i = 0;
  while (i < format.size()) {
    char ch = format[i++];
    if (ch != '%') {
      out.push_back(ch);
      continue;
    }
    if (i < format.size() && format[i] == '%') {
      out.push_back('%');
      ++i;
      continue;
    }
    Conversion c = parseConversion(format, i);
    if (c.letter == 0) {
      out += kBadArgument;
      break;
    }
    const Argument* argument = next < arguments.size() ? &arguments[next] : nullptr;
    // Moves on even when the argument is missing or of the wrong type: "%d and %s" with one string
    // gives "<?> and <?>", because %d has used up the string.
    ++next;
    out += convert(c, argument);
  }
  return out;
}

}  // namespace oslog
