/*
 * Turns the text of the mount table into entries and answers questions about them. Each line is
 * split at single spaces, the "-" that ends the optional fields is located, and the fields around
 * it are copied into an entry, with octal escapes decoded where paths and names may hold them.
 * Splitting has to come before decoding, since a decoded space would otherwise look like a field
 * separator.
 */
#include "mounts/mount_entry.h"

#include <charconv>

namespace mounts {

namespace {

// "\ooo" with three octal digits is one byte; anything else stays as it is.
std::string unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    // Checks the bounds too, so a backslash near the end of the field is kept as text.
    auto octal = [&](size_t at) { return at < field.size() && field[at] >= '0' && field[at] <= '7'; };
    if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space. "\400" would give 256, which does not fit a
      // byte, so it stays as written.
      int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      if (value <= 0xFF) {
        out.push_back(static_cast<char>(value));
        // Together with the loop's own increment this passes all four characters. The decoded byte
        // is not read again, so "\134040" becomes the text "\040".
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// Fields are separated by single spaces; an empty field (an empty source
// name) stays in its place.
std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  while (true) {
    size_t end = line.find(' ');
    fields.push_back(line.substr(0, end));
    if (end == std::string_view::npos) return fields;
    line.remove_prefix(end + 1);
  }
}

bool parseInt(std::string_view text, int& out) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole field has to be a number: "12x" stops early and an empty field is an error, and both
  // are refused.
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

namespace {

bool hasOption(std::string_view list, std::string_view option) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    // Whole items are compared, so "ro" is not found in "errors=remount-ro".
    if (list.substr(0, comma) == option) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

bool MountEntry::readOnly() const { return hasOption(options, "ro") || hasOption(superOptions, "ro"); }

std::string MountEntry::typeName() const {
  for (std::string_view prefix : {"fuse.", "fuseblk."}) {
    // The size test leaves a bare "fuse." as it is instead of giving an empty name.
    if (fsType.size() > prefix.size() && fsType.starts_with(prefix)) return fsType.substr(prefix.size());
  }
  return fsType;
}

std::vector<MountEntry> parseMountinfo(std::string_view text) {
  std::vector<MountEntry> entries;
  while (!text.empty()) {
    size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);

    // id parent major:minor root mount-point options [optional...] - type source super-options
    auto fields = splitFields(line);
    // The six fixed fields take indexes 0 to 5, so with no optional fields the "-" is at 6.
    size_t separator = 6;
    while (separator < fields.size() && fields[separator] != "-") ++separator;
    // Type and source must follow the separator; without a "-" the index reaches the end and the
    // line is skipped. Super options may be missing.
    if (fields.size() < 6 || separator + 2 >= fields.size()) continue;
    MountEntry entry;
    if (!parseInt(fields[0], entry.mountId) || !parseInt(fields[1], entry.parentId)) continue;
    entry.device = std::string(fields[2]);
    entry.root = unescape(fields[3]);
    entry.mountPoint = unescape(fields[4]);
    entry.options = std::string(fields[5]);
    entry.fsType = unescape(fields[separator + 1]);
    entry.source = unescape(fields[separator + 2]);
    if (separator + 3 < fields.size()) entry.superOptions = unescape(fields[separator + 3]);
    entries.push_back(std::move(entry));
  }
  return entries;
}

const MountEntry* findMountAt(const std::vector<MountEntry>& entries, std::string_view path) {
  const MountEntry* found = nullptr;
  for (const auto& entry : entries) {
    // Points into the caller's vector, so it is valid only while that vector is unchanged; null
    // when nothing matches.
    if (entry.mountPoint == path) found = &entry;
  }
  return found;
}

}  // namespace mounts
