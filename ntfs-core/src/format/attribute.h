// Attributes inside an MFT record: one attribute (a copy of its bytes), the
// iterator over a record's attributes in record order, reading resident values
// and non-resident headers, and building attributes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "format/attribute_type.h"
#include "format/runlist.h"

namespace ntfs_core::attribute {

inline constexpr const char* kAttributeLength = "attribute length";
inline constexpr const char* kAttributeForm = "attribute form";
inline constexpr const char* kExpectedResident = "expected resident attribute";
inline constexpr const char* kExpectedNonResident = "expected non-resident attribute";
inline constexpr const char* kMappingPairsOffset = "mapping pairs offset";
inline constexpr const char* kAttributeSizes = "attribute sizes";
inline constexpr const char* kAttributeValueOffset = "attribute value offset";

inline constexpr uint32_t kEndMarker = 0xFFFFFFFF;
inline constexpr size_t kHeaderSize = 16;     // common part of every header
inline constexpr size_t kMinAttributeSize = 24;

// Common header fields.
inline constexpr size_t kLengthOffset = 4;
inline constexpr size_t kFormOffset = 8;
inline constexpr size_t kNameLengthOffset = 9;
inline constexpr size_t kNameOffsetOffset = 10;
inline constexpr size_t kFlagsOffset = 12;
inline constexpr size_t kIdOffset = 14;

// Resident part.
inline constexpr size_t kValueLengthOffset = 16;
inline constexpr size_t kValueOffsetOffset = 20;
inline constexpr size_t kIndexedFlagOffset = 22;
inline constexpr size_t kResidentHeaderSize = 24;

// Non-resident part. Compressed and sparse attributes carry the compressed
// size at 64, making a 72-byte header.
inline constexpr size_t kLowestVcnOffset = 16;
inline constexpr size_t kHighestVcnOffset = 24;
inline constexpr size_t kMappingPairsOffsetOffset = 32;
inline constexpr size_t kCompressionUnitOffset = 34;
inline constexpr size_t kAllocatedSizeOffset = 40;
inline constexpr size_t kDataSizeOffset = 48;
inline constexpr size_t kInitializedSizeOffset = 56;
inline constexpr size_t kCompressedSizeOffset = 64;
inline constexpr size_t kNonResidentHeaderSize = 64;
inline constexpr size_t kCompressedHeaderSize = 72;

// Attribute flags. Any bit of the compression mask marks a compressed
// attribute; 0x0001 (LZNT1) is the only method in use.
inline constexpr uint16_t kFlagCompressionMask = 0x00FF;
inline constexpr uint16_t kFlagCompressed = 0x0001;
inline constexpr uint16_t kFlagEncrypted = 0x4000;
inline constexpr uint16_t kFlagSparse = 0x8000;
// log2 of clusters per compression unit for a compressed attribute built here.
inline constexpr uint8_t kDefaultCompressionUnit = 4;

constexpr bool is_compressed(uint16_t flags) { return (flags & kFlagCompressionMask) != 0; }

// The three byte sizes of a non-resident attribute, and the compressed size
// for headers that carry one (compressed or sparse attributes): the bytes of
// allocated, non-sparse clusters of the whole attribute. When `compressed` is
// absent the runs are taken to be the whole attribute and it is derived as
// allocated x (mapped clusters / all clusters); a piece of an attribute split
// over records must pass it.
struct Sizes {
  uint64_t allocated = 0;
  uint64_t data = 0;
  uint64_t initialized = 0;
  std::optional<uint64_t> compressed = std::nullopt;
};

// The decoded header of a non-resident attribute.
struct NonResident {
  std::vector<runlist::Run> runs;  // decoded from the lowest VCN on
  uint64_t lowest_vcn = 0;
  uint64_t highest_vcn = 0;
  uint64_t allocated_size = 0;
  uint64_t data_size = 0;
  uint64_t initialized_size = 0;
  // Present when the header carries the field (compressed or sparse).
  std::optional<uint64_t> compressed_size;
  uint16_t mapping_pairs_offset = 0;
  uint8_t compression_unit = 0;
};

// One attribute of a record. It holds a copy of its bytes, so it stays valid
// when the record it came from is edited or dropped; `offset` says where it
// was found.
struct Attribute {
  std::vector<uint8_t> bytes;  // attribute-length bytes from its start
  size_t offset = 0;           // offset inside the record
  size_t name_offset = 0;      // of the UTF-16LE name inside `bytes`
  size_t name_size = 0;        // in bytes; 0 when unnamed
  uint32_t type_code = 0;
  uint16_t id = 0;
  uint16_t flags = 0;
  bool is_non_resident = false;  // the form byte

  std::span<const uint8_t> name_bytes() const {
    return std::span(bytes).subspan(name_offset, name_size);
  }

  // The name as UTF-8 (lossy).
  std::string name() const;
  // True when `name` (UTF-8) equals the attribute's name unit for unit; no
  // case folding.
  bool name_is(std::string_view name) const;

  // The bytes of a resident value (a view into `bytes`).
  Result<std::span<const uint8_t>> resident_value() const;
  // The same bytes as [start, end) of the record, for FileRecord::patch.
  Result<std::pair<size_t, size_t>> resident_range() const;
  // The value length of a resident attribute, the data size of a non-resident one.
  Result<uint64_t> data_size() const;
  // The decoded non-resident header with its runs.
  Result<NonResident> non_resident() const;

  // This resident attribute with `value` in place of its value; header and
  // name unchanged.
  Result<std::vector<uint8_t>> with_resident_value(std::span<const uint8_t> value) const;
  // A non-resident attribute with this one's type, name, flags and identifier;
  // the resident value is not carried over.
  Result<std::vector<uint8_t>> to_non_resident(std::span<const runlist::Run> runs,
                                               const Sizes& sizes) const;
  // This non-resident attribute with new runs and sizes; the header up to the
  // mapping pairs stays as it is (its compressed size, if any, is rewritten).
  Result<std::vector<uint8_t>> with_runs(std::span<const runlist::Run> runs,
                                         const Sizes& sizes) const;
};

// A new resident attribute. A name that is not well-formed UTF-8 of at most
// 255 UTF-16 units is InvalidName.
Result<std::vector<uint8_t>> build_resident(uint32_t type_code, std::string_view name,
                                            std::span<const uint8_t> value, uint16_t id,
                                            bool indexed);

// A new non-resident attribute (flags 0, not compressed); fails with
// InvalidName as build_resident does, else only as runlist::encode does.
Result<std::vector<uint8_t>> build_non_resident(uint32_t type_code, std::string_view name,
                                                uint16_t id, std::span<const runlist::Run> runs,
                                                const Sizes& sizes);

// The length build_non_resident's attribute would have with a name of
// `name_units` UTF-16 units; the same refusals of the runs, nothing built.
Result<size_t> non_resident_length(size_t name_units, std::span<const runlist::Run> runs);

// Completes a non-resident header that ends at its mapping pairs offset:
// appends the mapping pairs and padding and writes the length, VCN range,
// sizes and, where the header carries it, the compressed size. On failure the
// buffer is unchanged.
Status non_resident_bytes(std::vector<uint8_t>& buffer, std::span<const runlist::Run> runs,
                          const Sizes& sizes);

// Builds the view from an attribute's bytes and its offset in the record.
Result<Attribute> parse_header(std::span<const uint8_t> bytes, size_t offset);
// The UTF-16LE name of an attribute given as its bytes, in place; empty when
// it is unnamed or its name lies outside those bytes.
std::span<const uint8_t> name_bytes_of(std::span<const uint8_t> bytes);

// Iterates attributes from `offset` up to `end` (the record's used size).
// Yields none at the end marker; after an error it yields that error once and
// then none. With `type_code`, attributes of other types are checked and
// passed over without being built: the same errors, in the same order.
class AttributeIter {
 public:
  AttributeIter(std::span<const uint8_t> record, size_t end, size_t offset)
      : record_(record), end_(std::min(end, record.size())), offset_(offset) {}

  std::optional<Result<Attribute>> next(std::optional<uint32_t> type_code = std::nullopt);

  // Where an attribute lies: its offset in the record and its bytes (a view
  // into the record).
  struct Place {
    size_t offset = 0;
    std::span<const uint8_t> bytes;
  };
  // Passes over the next attribute, checked as `next` checks it but not
  // built: true with `place` filled; false at the end marker, or after an
  // error with `fault` naming it. Either ends the walk.
  bool next_place(Place& place, const char*& fault);

 private:
  std::span<const uint8_t> record_;
  size_t end_;
  size_t offset_;
  bool done_ = false;
};

}  // namespace ntfs_core::attribute
