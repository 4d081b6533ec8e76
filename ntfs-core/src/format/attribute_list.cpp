/*
 * Decodes attribute list values into ListEntry records and encodes entries back into bytes.
 * Parsing steps through the value by each entry's own length field, so one malformed entry fails
 * the whole parse instead of being skipped. Building goes through append_entry_header on every
 * path: it sizes, zero-fills and fills in the entry, and the caller then writes the name at the
 * place it returns.
 */
#include "format/attribute_list.h"

#include <algorithm>

#include "base/bytes.h"
#include "format/filename.h"
#include "format/record.h"

namespace ntfs_core::attribute {

using bytes::fits;
using bytes::load_u16;
using bytes::load_u32;
using bytes::load_u64;

bool ListEntry::name_is(std::string_view other) const {
  // Text that does not convert to UTF-16 matches no entry, not even an unnamed one.
  auto units = bytes::utf8_to_utf16(other);
  return units && *units == name;
}

uint64_t ListEntry::record() const { return reference & record::kRecordNumberMask; }

Result<std::vector<ListEntry>> parse_attribute_list(std::span<const uint8_t> value, ListEntryFilter keep) {
  std::vector<ListEntry> entries;
  entries.reserve(value.size() / kEntryHeaderSize);  // no entry is shorter
  size_t p = 0;
  while (p < value.size()) {
    // These 6 bytes cover only the type code and the length; the name length and offset bytes are
    // read once the length is known to span a whole header.
    if (!fits(value.size(), p, kEntryNameLengthOffset)) return corrupt(bytes::kFieldOutOfBounds);
    const uint8_t* e = value.data() + p;
    size_t length = load_u16(e + kEntryLengthOffset);
    // The minimum also guarantees progress: p advances by this length, so a zero would loop
    // forever.
    if (length < kEntryHeaderSize || !fits(value.size(), p, length))
      return corrupt(kAttributeListEntry);
    size_t name_units = e[kEntryNameLengthOffset];
    size_t name_offset = e[kEntryNameOffsetOffset];
    // The name is bounded by its own entry, not by the value. In an entry of 32 bytes with the
    // name at 26, 3 units end at 32 and pass, while 4 are refused.
    if (!fits(length, name_offset, 2 * name_units)) return corrupt(bytes::kFieldOutOfBounds);
    // Runs before the name is copied, so a rejected entry costs no string.
    if (keep && !keep(load_u32(e), name_units)) {
      p += length;
      continue;
    }
    ListEntry entry;
    entry.type_code = load_u32(e);
    entry.start_vcn = load_u64(e + kEntryStartVcnOffset);
    entry.reference = load_u64(e + kEntryReferenceOffset);
    entry.id = load_u16(e + kEntryIdOffset);
    entry.name = filename::Utf16le{value.subspan(p + name_offset, 2 * name_units)}.to_units();
    entries.push_back(std::move(entry));
    p += length;
  }
  return entries;
}

std::vector<uint8_t> build_list_entry(uint32_t type_code, std::u16string_view name,
                                      uint64_t start_vcn, uint64_t reference, uint16_t id) {
  std::vector<uint8_t> out;
  append_list_entry(out, type_code, name, start_vcn, reference, id);
  return out;
}

namespace {

// Adds an entry's header, zero-padded room for a name of `units` units, and
// returns where the name goes.
uint8_t* append_entry_header(std::vector<uint8_t>& out, uint32_t type_code, size_t units, uint64_t start_vcn,
                             uint64_t reference, uint16_t id) {
  // Kept as an offset because resize may move the buffer; for the same reason the returned pointer
  // holds only until `out` next grows.
  const size_t at = out.size();
  // A name of 4 units needs 26 + 8 = 34 bytes and takes 40.
  const size_t length = bytes::align8(kEntryHeaderSize + 2 * units);
  out.resize(at + length, 0);
  uint8_t* e = out.data() + at;
  bytes::store_u32(e, type_code);
  bytes::store_u16(e + kEntryLengthOffset, uint16_t(length));
  e[kEntryNameLengthOffset] = uint8_t(units);
  e[kEntryNameOffsetOffset] = uint8_t(kEntryHeaderSize);
  bytes::store_u64(e + kEntryStartVcnOffset, start_vcn);
  bytes::store_u64(e + kEntryReferenceOffset, reference);
  bytes::store_u16(e + kEntryIdOffset, id);
  return e + kEntryHeaderSize;
}

}  // namespace

void append_list_entry(std::vector<uint8_t>& out, uint32_t type_code, std::u16string_view name,
                       uint64_t start_vcn, uint64_t reference, uint16_t id) {
  bytes::store_utf16(append_entry_header(out, type_code, name.size(), start_vcn, reference, id), name);
}

void append_list_entry_le(std::vector<uint8_t>& out, uint32_t type_code, std::span<const uint8_t> name_le,
                          uint64_t start_vcn, uint64_t reference, uint16_t id) {
  uint8_t* name = append_entry_header(out, type_code, name_le.size() / 2, start_vcn, reference, id);
  // Rounds down to whole units, matching the room reserved above.
  std::copy(name_le.begin(), name_le.begin() + ptrdiff_t(name_le.size() / 2 * 2), name);
}

}  // namespace ntfs_core::attribute
