#include "format/attribute.h"

#include <cstring>

#include "base/bytes.h"
#include "format/collation.h"

namespace ntfs_core::attribute {

using bytes::fits;
using bytes::load_u16;
using bytes::load_u32;
using bytes::load_u64;
using bytes::store_u16;
using bytes::store_u32;
using bytes::store_u64;

std::string Attribute::name() const { return bytes::utf16le_lossy(name_bytes()); }

bool Attribute::name_is(std::string_view name) const {
  auto units = bytes::utf8_to_utf16(name);
  return units && collation::units_equal(name_bytes(), *units);
}

Result<Attribute> parse_header(std::span<const uint8_t> b, size_t offset) {
  if (b.size() < kHeaderSize) return corrupt(bytes::kFieldOutOfBounds);
  Attribute a;
  a.bytes.assign(b.begin(), b.end());
  a.offset = offset;
  a.type_code = load_u32(b.data());
  uint8_t form = b[8];
  if (form > 1) return corrupt(kAttributeForm);
  a.is_non_resident = form == 1;
  uint8_t name_length = b[9];
  if (name_length != 0) {
    uint16_t name_offset = load_u16(b.data() + 10);
    if (!fits(b.size(), name_offset, uint64_t(name_length) * 2)) return corrupt(bytes::kFieldOutOfBounds);
    a.name_offset = name_offset;
    a.name_size = size_t(name_length) * 2;
  }
  a.flags = load_u16(b.data() + 12);
  a.id = load_u16(b.data() + 14);
  return a;
}

namespace {

constexpr uint64_t kMaxDataSize = uint64_t(1) << 63;
constexpr uint8_t kMaxNameUnits = 255;
// The resident value length and offset end here.
constexpr size_t kResidentFieldsEnd = kValueOffsetOffset + 2;

// UTF-16 units of a name given as UTF-8; the name length field holds at most 255.
Result<std::u16string> name_units(std::string_view name) {
  auto units = bytes::utf8_to_utf16(name);
  if (!units || units->size() > kMaxNameUnits) return fail(Error::invalid_name());
  return std::move(*units);
}

// True when a non-resident header carries the compressed size at 64: the
// attribute is compressed or sparse and neither its name nor its mapping
// pairs start below 72 (extents written by some drivers keep the flags but
// use the 64-byte form).
bool has_compressed_size(std::span<const uint8_t> header) {
  if (header.size() < kCompressedHeaderSize) return false;
  if ((load_u16(header.data() + kFlagsOffset) & (kFlagCompressionMask | kFlagSparse)) == 0)
    return false;
  if (load_u16(header.data() + kMappingPairsOffsetOffset) < kCompressedHeaderSize) return false;
  return header[kNameLengthOffset] == 0 ||
         load_u16(header.data() + kNameOffsetOffset) >= kCompressedHeaderSize;
}

// The compressed size to store: the caller's, else the allocated size scaled
// to the share of mapped clusters (exact when the runs are the whole attribute).
uint64_t compressed_size(std::span<const runlist::Run> runs, const Sizes& sizes) {
  if (sizes.compressed) return *sizes.compressed;
  uint64_t total = runlist::total_clusters(runs);
  if (total == 0) return 0;
  auto mapped = static_cast<unsigned __int128>(runlist::allocated_clusters(runs));
  return uint64_t(mapped * sizes.allocated / total);
}

// A zero-filled non-resident header: name at `header_size`, mapping pairs at
// the next multiple of 8 after it.
std::vector<uint8_t> new_non_resident_header(uint32_t type_code, std::span<const uint8_t> name,
                                             uint16_t flags, uint16_t id, size_t header_size,
                                             uint8_t compression_unit) {
  size_t mapping_pairs = bytes::align8(header_size + name.size());
  std::vector<uint8_t> h(mapping_pairs, 0);
  uint8_t* p = h.data();
  store_u32(p, type_code);
  p[kFormOffset] = 1;
  p[kNameLengthOffset] = uint8_t(name.size() / 2);
  store_u16(p + kNameOffsetOffset, uint16_t(header_size));
  store_u16(p + kFlagsOffset, flags);
  store_u16(p + kIdOffset, id);
  store_u16(p + kMappingPairsOffsetOffset, uint16_t(mapping_pairs));
  p[kCompressionUnitOffset] = compression_unit;
  if (!name.empty()) std::memcpy(p + header_size, name.data(), name.size());
  return h;
}

// Start and end of a resident value inside the attribute.
Result<std::pair<size_t, size_t>> value_bounds(const Attribute& a) {
  if (a.is_non_resident) return corrupt(kExpectedResident);
  if (a.bytes.size() < kResidentFieldsEnd) return corrupt(bytes::kFieldOutOfBounds);
  uint32_t length = load_u32(a.bytes.data() + kValueLengthOffset);
  uint16_t offset = load_u16(a.bytes.data() + kValueOffsetOffset);
  if (!fits(a.bytes.size(), offset, length)) return corrupt(bytes::kFieldOutOfBounds);
  return std::pair<size_t, size_t>(offset, size_t(offset) + length);
}

// The mapping pairs offset of a non-resident attribute. Below 64 the "runs"
// would be the header's own size fields; passing also means the whole 64-byte
// header is present.
Result<uint16_t> mapping_pairs_offset(const Attribute& a) {
  if (!a.is_non_resident) return corrupt(kExpectedNonResident);
  if (a.bytes.size() < kCompressionUnitOffset) return corrupt(bytes::kFieldOutOfBounds);
  uint16_t offset = load_u16(a.bytes.data() + kMappingPairsOffsetOffset);
  if (offset < kNonResidentHeaderSize || offset > a.bytes.size()) return corrupt(kMappingPairsOffset);
  return offset;
}

}  // namespace

Result<std::span<const uint8_t>> Attribute::resident_value() const {
  auto [start, end] = NTFS_TRY(value_bounds(*this));
  return std::span<const uint8_t>(bytes).subspan(start, end - start);
}

Result<std::pair<size_t, size_t>> Attribute::resident_range() const {
  auto [start, end] = NTFS_TRY(value_bounds(*this));
  return std::pair<size_t, size_t>(offset + start, offset + end);
}

Result<uint64_t> Attribute::data_size() const {
  if (is_non_resident) return bytes::u64_at(bytes, kDataSizeOffset);
  return bytes::u32_at(bytes, kValueLengthOffset);
}

Result<NonResident> Attribute::non_resident() const {
  uint16_t mapping_pairs = NTFS_TRY(mapping_pairs_offset(*this));
  NonResident nr;
  nr.lowest_vcn = load_u64(bytes.data() + kLowestVcnOffset);
  nr.runs = NTFS_TRY(runlist::decode(std::span(bytes).subspan(mapping_pairs), nr.lowest_vcn));
  nr.highest_vcn = load_u64(bytes.data() + kHighestVcnOffset);
  nr.allocated_size = load_u64(bytes.data() + kAllocatedSizeOffset);
  nr.data_size = load_u64(bytes.data() + kDataSizeOffset);
  nr.initialized_size = load_u64(bytes.data() + kInitializedSizeOffset);
  if (nr.data_size >= kMaxDataSize || nr.initialized_size > nr.data_size)
    return corrupt(kAttributeSizes);
  if (has_compressed_size(bytes)) nr.compressed_size = load_u64(bytes.data() + kCompressedSizeOffset);
  nr.mapping_pairs_offset = mapping_pairs;
  nr.compression_unit = bytes[kCompressionUnitOffset];
  return nr;
}

Result<std::vector<uint8_t>> Attribute::with_resident_value(std::span<const uint8_t> value) const {
  if (is_non_resident) return corrupt(kExpectedResident);
  if (bytes.size() < kResidentFieldsEnd) return corrupt(bytes::kFieldOutOfBounds);
  size_t value_offset = load_u16(bytes.data() + kValueOffsetOffset);
  // A value inside the fixed header would be overwritten by its own length.
  if (value_offset > bytes.size() || value_offset < kResidentHeaderSize)
    return corrupt(kAttributeValueOffset);
  std::vector<uint8_t> out(bytes::align8(value_offset + value.size()), 0);
  std::memcpy(out.data(), bytes.data(), value_offset);
  if (!value.empty()) std::memcpy(out.data() + value_offset, value.data(), value.size());
  store_u32(out.data() + kLengthOffset, uint32_t(out.size()));
  store_u32(out.data() + kValueLengthOffset, uint32_t(value.size()));
  return out;
}

Result<std::vector<uint8_t>> Attribute::to_non_resident(std::span<const runlist::Run> runs,
                                                        const Sizes& sizes) const {
  bool compressed = is_compressed(flags);
  bool with_compressed_size = flags & (kFlagCompressionMask | kFlagSparse);
  auto out = new_non_resident_header(
      type_code, name_bytes(), flags, id,
      with_compressed_size ? kCompressedHeaderSize : kNonResidentHeaderSize,
      compressed ? kDefaultCompressionUnit : 0);
  NTFS_TRY_STATUS(non_resident_bytes(out, runs, sizes));
  return out;
}

Result<std::vector<uint8_t>> Attribute::with_runs(std::span<const runlist::Run> runs,
                                                  const Sizes& sizes) const {
  uint16_t mapping_pairs = NTFS_TRY(mapping_pairs_offset(*this));
  std::vector<uint8_t> out(bytes.begin(), bytes.begin() + mapping_pairs);
  NTFS_TRY_STATUS(non_resident_bytes(out, runs, sizes));
  return out;
}

Result<std::vector<uint8_t>> build_resident(uint32_t type_code, std::string_view name,
                                            std::span<const uint8_t> value, uint16_t id,
                                            bool indexed) {
  const std::u16string units = NTFS_TRY(name_units(name));
  size_t value_offset = bytes::align8(kResidentHeaderSize + 2 * units.size());
  std::vector<uint8_t> out(bytes::align8(value_offset + value.size()), 0);
  uint8_t* p = out.data();
  store_u32(p, type_code);
  store_u32(p + kLengthOffset, uint32_t(out.size()));
  p[kNameLengthOffset] = uint8_t(units.size());
  store_u16(p + kNameOffsetOffset, uint16_t(kResidentHeaderSize));
  store_u16(p + kIdOffset, id);
  store_u32(p + kValueLengthOffset, uint32_t(value.size()));
  store_u16(p + kValueOffsetOffset, uint16_t(value_offset));
  p[kIndexedFlagOffset] = indexed ? 1 : 0;
  bytes::store_utf16(p + kResidentHeaderSize, units);
  if (!value.empty()) std::memcpy(p + value_offset, value.data(), value.size());
  return out;
}

Result<std::vector<uint8_t>> build_non_resident(uint32_t type_code, std::string_view name,
                                                uint16_t id, std::span<const runlist::Run> runs,
                                                const Sizes& sizes) {
  const std::u16string units = NTFS_TRY(name_units(name));
  std::vector<uint8_t> name_bytes(2 * units.size());
  bytes::store_utf16(name_bytes.data(), units);
  auto out = new_non_resident_header(type_code, name_bytes, 0, id, kNonResidentHeaderSize, 0);
  NTFS_TRY_STATUS(non_resident_bytes(out, runs, sizes));
  return out;
}

Status non_resident_bytes(std::vector<uint8_t>& buffer, std::span<const runlist::Run> runs,
                          const Sizes& sizes) {
  if (buffer.size() < kNonResidentHeaderSize) return corrupt(bytes::kFieldOutOfBounds);
  auto pairs = NTFS_TRY(runlist::encode(runs));
  bool with_compressed_size = has_compressed_size(buffer);
  buffer.insert(buffer.end(), pairs.begin(), pairs.end());
  buffer.resize(bytes::align8(buffer.size()), 0);
  uint8_t* p = buffer.data();
  uint64_t lowest = runs.empty() ? 0 : runs.front().vcn;
  store_u32(p + kLengthOffset, uint32_t(buffer.size()));
  store_u64(p + kLowestVcnOffset, lowest);
  store_u64(p + kHighestVcnOffset, lowest + runlist::total_clusters(runs) - 1);
  store_u64(p + kAllocatedSizeOffset, sizes.allocated);
  store_u64(p + kDataSizeOffset, sizes.data);
  store_u64(p + kInitializedSizeOffset, sizes.initialized);
  if (with_compressed_size) store_u64(p + kCompressedSizeOffset, compressed_size(runs, sizes));
  return {};
}

std::optional<Result<Attribute>> AttributeIter::next() {
  if (done_) return std::nullopt;
  auto stop = [this](const char* message) -> std::optional<Result<Attribute>> {
    done_ = true;
    return Result<Attribute>(corrupt(message));
  };
  if (!fits(end_, offset_, 4)) return stop(bytes::kFieldOutOfBounds);
  if (load_u32(record_.data() + offset_) == kEndMarker) {
    done_ = true;
    return std::nullopt;
  }
  if (!fits(end_, offset_, 8)) return stop(bytes::kFieldOutOfBounds);
  uint32_t length = load_u32(record_.data() + offset_ + 4);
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
