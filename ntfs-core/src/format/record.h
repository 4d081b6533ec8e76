// MFT file records ("FILE"): parse with fix-ups, build, protect for disk,
// in-place edits and header accessors.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "format/attribute.h"
#include "base/error.h"
#include "format/update_sequence.h"

namespace ntfs_core::record {

inline constexpr const char* kFileRecordSignature = "file record signature";
inline constexpr const char* kFileRecordMarkedBad = "file record marked bad";
inline constexpr const char* kFileRecordAttributeOffset = "file record attribute offset";
inline constexpr const char* kFileRecordUsedSize = "file record used size";
inline constexpr const char* kFileRecordNumber = "file record number";
inline constexpr const char* kRecordPatchOutOfRange = "record patch out of range";
inline constexpr const char* kAttributeReplacementOutOfRange = "attribute replacement out of range";
inline constexpr const char* kRecordFull = "record full";
// The failure of an edit that needs more room than the record has: callers
// that can make room answer it.
inline bool is_record_full(const Status& s) { return !s && s.error().is(ErrorKind::Unsupported, kRecordFull); }

// Header field offsets.
inline constexpr size_t kSequenceOffset = 16;
inline constexpr size_t kLinkCountOffset = 18;
inline constexpr size_t kFirstAttributeOffset = 20;
inline constexpr size_t kFlagsOffset = 22;
inline constexpr size_t kUsedOffset = 24;
inline constexpr size_t kAllocatedOffset = 28;
inline constexpr size_t kBaseReferenceOffset = 32;
inline constexpr size_t kNextAttributeIdOffset = 40;
inline constexpr size_t kRecordNumberOffset = 44;
inline constexpr size_t kBuiltArrayOffset = 48;
inline constexpr size_t kMinFirstAttribute = 42;

// The next-identifier counter stops here rather than wrap to 0.
inline constexpr uint16_t kLastAttributeId = 0xFFFF;

inline constexpr uint16_t kFlagInUse = 0x0001;
inline constexpr uint16_t kFlagDirectory = 0x0002;

inline constexpr uint64_t kRecordNumberMask = (uint64_t(1) << 48) - 1;

// One MFT record in memory with its fix-ups undone. Invariant: used <=
// data.size() and first_attribute < used.
struct FileRecord {
  std::vector<uint8_t> data;
  uint64_t number = 0;
  size_t first_attribute = 0;
  size_t used = 0;

  // Takes a whole record as read from the device (fix-ups still applied on
  // disk form) and keeps it as `data`.
  static Result<FileRecord> parse(std::vector<uint8_t> buffer, uint64_t number);

  // A new in-use record holding `attributes` (complete attribute images with
  // identifiers 0, 1, 2, ... set by the caller) in that order.
  static Result<FileRecord> create(uint32_t record_size, uint64_t number, uint16_t sequence,
                                   bool is_directory,
                                   std::span<const std::vector<uint8_t>> attributes);

  // The on-disk image with the update sequence number advanced by one, or kept
  // (0 becomes 1). The record in memory is not changed.
  Result<std::vector<uint8_t>> to_disk() const;
  Result<std::vector<uint8_t>> to_disk_same_sequence() const;

  attribute::AttributeIter attributes() const {
    return attribute::AttributeIter(std::span<const uint8_t>(data).first(used), used,
                                    first_attribute);
  }

  // The first attribute of `type_code` named `name` ("" = unnamed), none, or
  // the first iteration error.
  Result<std::optional<attribute::Attribute>> find(uint32_t type_code, std::string_view name) const;

  // Replaces data[start, end) by `bytes` (8-byte multiple), moving the tail.
  Status replace_attribute(size_t start, size_t end, std::span<const uint8_t> bytes);
  // Overwrites data[start, end) with the same number of bytes.
  Status patch(size_t start, size_t end, std::span<const uint8_t> bytes);

  uint64_t base_record() const;
  // The whole base reference (u64 at 32): 0 for a base record.
  uint64_t base_reference() const;
  void make_extension(uint64_t base_reference);
  void set_link_count(uint16_t count);
  uint16_t link_count() const;
  // The next attribute identifier, counted up in the header; Unsupported
  // "record full" once the identifiers are used up.
  Result<uint16_t> take_attribute_id();
  bool is_in_use() const;
  bool is_directory() const;
  void mark_free();
  uint16_t sequence() const;
  uint64_t reference() const { return uint64_t(sequence()) << 48 | number; }
};

}  // namespace ntfs_core::record
