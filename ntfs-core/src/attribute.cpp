/*
 * Decodes a record's attributes one at a time. The iterator's next() checks the marker, the length
 * field and the bounds, then passes exactly that slice to parse_header, which reads the common
 * header and locates the name. The resulting views borrow the record's bytes, so those must
 * outlive them. The first error or the end marker ends the iteration.
 */
#include "attribute.h"

#include "bytes.h"

namespace ntfs_core::attribute {

using bytes::fits;
using bytes::load_u16;
using bytes::load_u32;

std::string Attribute::name() const { return bytes::utf16le_lossy(name_bytes); }

bool Attribute::name_is(std::string_view name) const {
  auto units = bytes::utf8_to_utf16(name);
  // Sizes must match before the loop, whose loads are unchecked. Malformed UTF-8 matches nothing;
  // an empty name matches an unnamed attribute.
  if (!units || units->size() * 2 != name_bytes.size()) return false;
  for (size_t i = 0; i < units->size(); ++i)
    if (load_u16(name_bytes.data() + 2 * i) != uint16_t((*units)[i])) return false;
  return true;
}

Result<Attribute> parse_header(std::span<const uint8_t> b, size_t offset) {
  if (b.size() < kHeaderSize) return corrupt(bytes::kFieldOutOfBounds);
  Attribute a;
  a.bytes = b;
  a.offset = offset;
  a.type_code = load_u32(b.data());
  uint8_t form = b[8];
  if (form > 1) return corrupt(kAttributeForm);
  a.non_resident = form == 1;
  uint8_t name_length = b[9];
  if (name_length != 0) {
    uint16_t name_offset = load_u16(b.data() + 10);
    if (!fits(b.size(), name_offset, uint64_t(name_length) * 2)) return corrupt(bytes::kFieldOutOfBounds);
    a.name_bytes = b.subspan(name_offset, size_t(name_length) * 2);
  }
  a.flags = load_u16(b.data() + 12);
  a.id = load_u16(b.data() + 14);
  return a;
}

std::optional<Result<Attribute>> AttributeIter::next() {
  if (done_) return std::nullopt;
  auto stop = [this](const char* message) -> std::optional<Result<Attribute>> {
    done_ = true;
    return Result<Attribute>(corrupt(message));
  };
  // Only four bytes are required here because an end marker may close the used area with no length
  // field after it.
  if (!fits(end_, offset_, 4)) return stop(bytes::kFieldOutOfBounds);
  if (load_u32(record_.data() + offset_) == kEndMarker) {
    done_ = true;
    return std::nullopt;
  }
  if (!fits(end_, offset_, 8)) return stop(bytes::kFieldOutOfBounds);
  uint32_t length = load_u32(record_.data() + offset_ + 4);
  // The minimum also guarantees that offset_ advances: 24 and 32 pass, 0, 16 and 28 stop the
  // iteration.
  if (length % 8 != 0 || length < kMinAttributeSize) return stop(kAttributeLength);
  if (!fits(end_, offset_, length)) return stop(bytes::kFieldOutOfBounds);
  auto view = parse_header(record_.subspan(offset_, length), offset_);
  if (!view) {
    done_ = true;
    return Result<Attribute>(tl::unexpected(view.error()));
  }
  offset_ += length;
  return Result<Attribute>(std::move(*view));
}

}  // namespace ntfs_core::attribute
