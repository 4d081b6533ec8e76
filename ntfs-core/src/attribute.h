// Attributes inside an MFT record: the borrowed view of one attribute and the
// iterator over a record's attributes in record order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.h"

namespace ntfs_core::attribute {

inline constexpr const char* kAttributeLength = "attribute length";
inline constexpr const char* kAttributeForm = "attribute form";

inline constexpr uint32_t kEndMarker = 0xFFFFFFFF;
inline constexpr size_t kHeaderSize = 16;     // common part of every header
inline constexpr size_t kMinAttributeSize = 24;

// A view of one attribute, borrowing the record's bytes.
struct Attribute {
  std::span<const uint8_t> bytes;       // attribute-length bytes from its start
  std::span<const uint8_t> name_bytes;  // UTF-16LE name; empty when unnamed
  size_t offset = 0;                    // offset inside the record
  uint32_t type_code = 0;
  uint16_t id = 0;
  uint16_t flags = 0;
  bool non_resident = false;

  // The name as UTF-8 (lossy).
  std::string name() const;
  // True when `name` (UTF-8) equals the attribute's name unit for unit; no
  // case folding.
  bool name_is(std::string_view name) const;
};

// Builds the view from an attribute's bytes and its offset in the record.
Result<Attribute> parse_header(std::span<const uint8_t> bytes, size_t offset);

// Iterates attributes from `offset` up to `end` (the record's used size).
// Yields none at the end marker; after an error it yields that error once and
// then none.
class AttributeIter {
 public:
  AttributeIter(std::span<const uint8_t> record, size_t end, size_t offset)
      : record_(record), end_(std::min(end, record.size())), offset_(offset) {}

  std::optional<Result<Attribute>> next();

 private:
  std::span<const uint8_t> record_;
  size_t end_;
  size_t offset_;
  bool done_ = false;
};

}  // namespace ntfs_core::attribute
