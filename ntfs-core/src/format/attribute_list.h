// $ATTRIBUTE_LIST values: one entry per attribute (or attribute piece) of a
// file, naming the record that holds it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "format/attribute_type.h"

namespace ntfs_core::attribute {

inline constexpr const char* kAttributeListEntry = "attribute list entry";

// Entry fields.
inline constexpr size_t kEntryLengthOffset = 4;
inline constexpr size_t kEntryNameLengthOffset = 6;
inline constexpr size_t kEntryNameOffsetOffset = 7;
inline constexpr size_t kEntryStartVcnOffset = 8;
inline constexpr size_t kEntryReferenceOffset = 16;
inline constexpr size_t kEntryIdOffset = 24;
inline constexpr size_t kEntryHeaderSize = 26;  // the name follows in entries built here

struct ListEntry {
  std::u16string name;
  uint64_t start_vcn = 0;
  uint64_t reference = 0;  // the holding record's file reference, sequence included
  uint32_t type_code = 0;
  uint16_t id = 0;

  // The holding record's number: the reference's low 48 bits.
  uint64_t record() const;

  // True when `name` (UTF-8) encodes to exactly these units.
  bool name_is(std::string_view name) const;
};

// Which entries a parse keeps, by type code and name length in units.
using ListEntryFilter = bool (*)(uint32_t type_code, size_t name_units);

// Parses a whole list value; entry lengths need not be multiples of 8. With
// `keep`, every entry is still checked but only those it accepts are
// returned.
Result<std::vector<ListEntry>> parse_attribute_list(std::span<const uint8_t> value,
                                                    ListEntryFilter keep = nullptr);

// One entry, zero-padded to a multiple of 8; `reference` is a full file
// reference (record number and sequence). `name` has at most 255 units.
std::vector<uint8_t> build_list_entry(uint32_t type_code, std::u16string_view name,
                                      uint64_t start_vcn, uint64_t reference, uint16_t id);
// The same entry added at the end of `out` (a whole list built without an
// allocation per entry).
void append_list_entry(std::vector<uint8_t>& out, uint32_t type_code, std::u16string_view name,
                       uint64_t start_vcn, uint64_t reference, uint16_t id);
// The same, the name given as its UTF-16LE bytes (an attribute's own, an
// even count of at most 510): copied as they are, not decoded and encoded.
void append_list_entry_le(std::vector<uint8_t>& out, uint32_t type_code, std::span<const uint8_t> name_le,
                          uint64_t start_vcn, uint64_t reference, uint16_t id);

}  // namespace ntfs_core::attribute
