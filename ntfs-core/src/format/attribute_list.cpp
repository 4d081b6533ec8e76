#include "format/attribute_list.h"

#include "base/bytes.h"
#include "format/filename.h"
#include "format/record.h"

namespace ntfs_core::attribute {

using bytes::fits;
using bytes::load_u16;
using bytes::load_u32;
using bytes::load_u64;

bool ListEntry::name_is(std::string_view other) const {
  auto units = bytes::utf8_to_utf16(other);
  return units && *units == name;
}

uint64_t ListEntry::record() const { return reference & record::kRecordNumberMask; }

Result<std::vector<ListEntry>> parse_attribute_list(std::span<const uint8_t> value, ListEntryFilter keep) {
  std::vector<ListEntry> entries;
  entries.reserve(value.size() / kEntryHeaderSize);  // no entry is shorter
  size_t p = 0;
  while (p < value.size()) {
    if (!fits(value.size(), p, kEntryNameLengthOffset)) return corrupt(bytes::kFieldOutOfBounds);
    const uint8_t* e = value.data() + p;
    size_t length = load_u16(e + kEntryLengthOffset);
    if (length < kEntryHeaderSize || !fits(value.size(), p, length))
      return corrupt(kAttributeListEntry);
    size_t name_units = e[kEntryNameLengthOffset];
    size_t name_offset = e[kEntryNameOffsetOffset];
    if (!fits(length, name_offset, 2 * name_units)) return corrupt(bytes::kFieldOutOfBounds);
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

void append_list_entry(std::vector<uint8_t>& out, uint32_t type_code, std::u16string_view name,
                       uint64_t start_vcn, uint64_t reference, uint16_t id) {
  const size_t at = out.size();
  const size_t length = bytes::align8(kEntryHeaderSize + 2 * name.size());
  out.resize(at + length, 0);
  uint8_t* e = out.data() + at;
  bytes::store_u32(e, type_code);
  bytes::store_u16(e + kEntryLengthOffset, uint16_t(length));
  e[kEntryNameLengthOffset] = uint8_t(name.size());
  e[kEntryNameOffsetOffset] = uint8_t(kEntryHeaderSize);
  bytes::store_u64(e + kEntryStartVcnOffset, start_vcn);
  bytes::store_u64(e + kEntryReferenceOffset, reference);
  bytes::store_u16(e + kEntryIdOffset, id);
  bytes::store_utf16(e + kEntryHeaderSize, name);
}

}  // namespace ntfs_core::attribute
