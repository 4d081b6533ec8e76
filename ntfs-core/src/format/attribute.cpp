/*
 * Decodes, walks and builds the attributes packed one after another in a record. Reading goes
 * through one gate: the iterator and the single-attribute parser both run the same header check
 * before copying bytes into an Attribute, whose accessors then check the resident or non-resident
 * fields on demand. Building is two-stage for non-resident attributes: a header ending exactly at
 * its mapping pairs is prepared or copied first, then a shared finisher appends the encoded runs
 * and writes length, VCN range and sizes. Resident attributes are laid out in one go. Built
 * attributes are padded to a multiple of 8, which the iterator demands of every length.
 */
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
  // A name that is not valid UTF-8 yields no units and so matches nothing, rather than raising an
  // error.
  auto units = bytes::utf8_to_utf16(name);
  return units && collation::units_equal(name_bytes(), *units);
}

namespace {

// The checks of parse_header, made before anything is built so that an
// attribute is built once, where it is returned. Null when the header holds.
const char* header_fault(std::span<const uint8_t> b) {
  // Must come first: the common fields read below and in fill end at byte 16.
  if (b.size() < kHeaderSize) return bytes::kFieldOutOfBounds;
  if (b[kFormOffset] > 1) return kAttributeForm;
  uint8_t name_length = b[kNameLengthOffset];
  // The length counts UTF-16 units, so it is doubled to bytes: 4 units at offset 24 need bytes 24
  // to 31. The name offset of an unnamed attribute is not looked at, so any value there passes.
  if (name_length != 0 &&
      !fits(b.size(), load_u16(b.data() + kNameOffsetOffset), uint64_t(name_length) * 2))
    return bytes::kFieldOutOfBounds;
  return nullptr;
}

// Fills `a` from bytes that passed header_fault.
void fill(Attribute& a, std::span<const uint8_t> b, size_t offset) {
  a.bytes.assign(b.begin(), b.end());
  a.offset = offset;
  a.type_code = load_u32(b.data());
  a.is_non_resident = b[kFormOffset] == 1;
  // An unnamed attribute keeps name_offset and name_size at 0, because its stored offset was never
  // checked; name_bytes then gives an empty view.
  if (uint8_t name_length = b[kNameLengthOffset]; name_length != 0) {
    a.name_offset = load_u16(b.data() + kNameOffsetOffset);
    a.name_size = size_t(name_length) * 2;
  }
  a.flags = load_u16(b.data() + kFlagsOffset);
  a.id = load_u16(b.data() + kIdOffset);
}

}  // namespace

Result<Attribute> parse_header(std::span<const uint8_t> b, size_t offset) {
  if (const char* fault = header_fault(b)) return corrupt(fault);
  Result<Attribute> out(tl::in_place);
  fill(*out, b, offset);
  return out;
}

std::span<const uint8_t> name_bytes_of(std::span<const uint8_t> b) {
  if (b.size() < kHeaderSize) return {};
  const size_t size = size_t(b[kNameLengthOffset]) * 2;
  const size_t at = load_u16(b.data() + kNameOffsetOffset);
  // The same bounds test as header_fault, needed again because these bytes may not have been
  // through it; here a bad name reads as no name instead of an error.
  if (size == 0 || !fits(b.size(), at, size)) return {};
  return b.subspan(at, size);
}

namespace {

// Accepted data sizes stay below this, so they also fit a signed 64-bit number.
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
  // Pairs that start below 72 would overlap bytes 64 to 71, so those bytes are runs and not a
  // size. The name is tested likewise below, but only when there is one.
  if (load_u16(header.data() + kMappingPairsOffsetOffset) < kCompressedHeaderSize) return false;
  return header[kNameLengthOffset] == 0 ||
         load_u16(header.data() + kNameOffsetOffset) >= kCompressedHeaderSize;
}

// The compressed size to store: the caller's, else the allocated size scaled
// to the share of mapped clusters (exact when the runs are the whole attribute).
uint64_t compressed_size(std::span<const runlist::Run> runs, const Sizes& sizes) {
  if (sizes.compressed) return *sizes.compressed;
  uint64_t total = runlist::total_clusters(runs);
  // Guards the division: no runs, or runs covering no clusters, count as 0 bytes.
  if (total == 0) return 0;
  // The product is formed in 128 bits because clusters times bytes can exceed 64. For example, 4
  // mapped clusters of 16 with 65536 bytes allocated give 4 * 65536 / 16 = 16384.
  auto mapped = static_cast<unsigned __int128>(runlist::allocated_clusters(runs));
  return uint64_t(mapped * sizes.allocated / total);
}

// A zero-filled non-resident header: name at `header_size`, mapping pairs at
// the next multiple of 8 after it.
std::vector<uint8_t> new_non_resident_header(uint32_t type_code, std::span<const uint8_t> name,
                                             uint16_t flags, uint16_t id, size_t header_size,
                                             uint8_t compression_unit) {
  // With a 64-byte header and a 10-byte name the pairs start at align8(74) = 80. Even the longest
  // name, 510 bytes after a 72-byte header, gives 584, so the 16-bit offset fields cannot
  // overflow. The vector ends right there, as non_resident_bytes expects, and the length field
  // stays zero until that call fills it.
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
  // Offset and length are checked together against the attribute's bytes, so the range returned
  // can be used for subspan without another test.
  if (!fits(a.bytes.size(), offset, length)) return corrupt(bytes::kFieldOutOfBounds);
  return std::pair<size_t, size_t>(offset, size_t(offset) + length);
}

// The mapping pairs offset of a non-resident attribute. Below 64 the "runs"
// would be the header's own size fields; passing also means the whole 64-byte
// header is present.
Result<uint16_t> mapping_pairs_offset(const Attribute& a) {
  if (!a.is_non_resident) return corrupt(kExpectedNonResident);
  // Covers just the offset field, which ends at byte 34. The full header is proved by the next
  // test, since 64 <= offset <= size.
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
  // Shifts the range from attribute to record coordinates: an attribute at 56 with a 10-byte value
  // at 24 gives [80, 90).
  return std::pair<size_t, size_t>(offset + start, offset + end);
}

Result<uint64_t> Attribute::data_size() const {
  // Only the 16 common bytes are guaranteed at this point, so the field goes through a reader that
  // returns a Result instead of a plain load.
  if (is_non_resident) return bytes::u64_at(bytes, kDataSizeOffset);
  return bytes::u32_at(bytes, kValueLengthOffset);
}

Result<NonResident> Attribute::non_resident() const {
  // Has to precede the loads below, which are unchecked and rely on its proof that 64 bytes are
  // present.
  uint16_t mapping_pairs = NTFS_TRY(mapping_pairs_offset(*this));
  NonResident nr;
  nr.lowest_vcn = load_u64(bytes.data() + kLowestVcnOffset);
  // Decoding starts at the lowest VCN, so a later piece of a split attribute gets runs numbered
  // within the whole attribute.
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
  // A 5-byte value at offset 24 makes align8(29) = 32 bytes: the attribute length becomes 32, the
  // value length 5, and the 3 padding bytes are zero.
  std::vector<uint8_t> out(bytes::align8(value_offset + value.size()), 0);
  // Copies everything ahead of the value, including the old length fields, which is why both are
  // stored again afterwards.
  std::memcpy(out.data(), bytes.data(), value_offset);
  if (!value.empty()) std::memcpy(out.data() + value_offset, value.data(), value.size());
  store_u32(out.data() + kLengthOffset, uint32_t(out.size()));
  store_u32(out.data() + kValueLengthOffset, uint32_t(value.size()));
  return out;
}

Result<std::vector<uint8_t>> Attribute::to_non_resident(std::span<const runlist::Run> runs,
                                                        const Sizes& sizes) const {
  bool compressed = is_compressed(flags);
  // Wider than the test above: a sparse attribute that is not compressed also gets the 72-byte
  // header, but with compression unit 0.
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
  // Cuts the copy at the old mapping pairs, so the new ones land exactly where the header's offset
  // field already points.
  std::vector<uint8_t> out(bytes.begin(), bytes.begin() + mapping_pairs);
  NTFS_TRY_STATUS(non_resident_bytes(out, runs, sizes));
  return out;
}

Result<std::vector<uint8_t>> build_resident(uint32_t type_code, std::string_view name,
                                            std::span<const uint8_t> value, uint16_t id,
                                            bool indexed) {
  const std::u16string units = NTFS_TRY(name_units(name));
  // The value starts at a multiple of 8 after the name: 5 units end at 24 + 10 = 34, so it goes to
  // 40.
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

Result<size_t> non_resident_length(size_t name_units, std::span<const runlist::Run> runs) {
  // Rounding the two parts separately equals the builder's single rounding, because the header
  // part is already a multiple of 8. A 4-unit name and 5 bytes of pairs give 72 + 8 = 80.
  return bytes::align8(kNonResidentHeaderSize + 2 * name_units) +
         bytes::align8(NTFS_TRY(runlist::encoded_size(runs)));
}

Status non_resident_bytes(std::vector<uint8_t>& buffer, std::span<const runlist::Run> runs,
                          const Sizes& sizes) {
  if (buffer.size() < kNonResidentHeaderSize) return corrupt(bytes::kFieldOutOfBounds);
  // Measured before the buffer is touched, so runs refused here leave it as it was.
  const size_t pairs = NTFS_TRY(runlist::encoded_size(runs));
  bool with_compressed_size = has_compressed_size(buffer);
  // The pairs are encoded where they go, into the one resize.
  const size_t start = buffer.size();
  buffer.resize(bytes::align8(start + pairs), 0);
  NTFS_TRY_STATUS(runlist::encode_into(runs, std::span(buffer).subspan(start, pairs)));
  // Taken only after the resize, which may move the storage.
  uint8_t* p = buffer.data();
  uint64_t lowest = runs.empty() ? 0 : runs.front().vcn;
  store_u32(p + kLengthOffset, uint32_t(buffer.size()));
  store_u64(p + kLowestVcnOffset, lowest);
  // The highest VCN is inclusive: 16 clusters from VCN 10 end at 25. With no runs, 0 + 0 - 1 wraps
  // to all ones, the mark of an empty range.
  store_u64(p + kHighestVcnOffset, lowest + runlist::total_clusters(runs) - 1);
  store_u64(p + kAllocatedSizeOffset, sizes.allocated);
  store_u64(p + kDataSizeOffset, sizes.data);
  store_u64(p + kInitializedSizeOffset, sizes.initialized);
  if (with_compressed_size) store_u64(p + kCompressedSizeOffset, compressed_size(runs, sizes));
  return {};
}

bool AttributeIter::next_place(Place& place, const char*& fault) {
  auto stop = [&](const char* message) {
    done_ = true;
    fault = message;
    return false;
  };
  // Leaves `fault` untouched, so a caller must start it at null to tell a finished walk from a
  // failed one.
  if (done_) return false;
  // Four bytes are enough for the end marker, which may be the last thing in the used area; the
  // length field is required only once the marker is ruled out.
  if (!fits(end_, offset_, 4)) return stop(bytes::kFieldOutOfBounds);
  if (load_u32(record_.data() + offset_) == kEndMarker) return stop(nullptr);
  if (!fits(end_, offset_, 8)) return stop(bytes::kFieldOutOfBounds);
  uint32_t length = load_u32(record_.data() + offset_ + 4);
  // The minimum of 24 also guarantees progress: a zero length would otherwise hold the walk at the
  // same offset forever.
  if (length % 8 != 0 || length < kMinAttributeSize) return stop(kAttributeLength);
  if (!fits(end_, offset_, length)) return stop(bytes::kFieldOutOfBounds);
  const auto b = record_.subspan(offset_, length);
  if (const char* header = header_fault(b)) return stop(header);
  place = Place{offset_, b};
  // Advances only after every check has passed; a fault ends the walk with the offset still at the
  // bad attribute.
  offset_ += length;
  return true;
}

std::optional<Result<Attribute>> AttributeIter::next(std::optional<uint32_t> type_code) {
  Place place;
  const char* fault = nullptr;
  while (next_place(place, fault)) {
    // A skipped attribute is checked as a returned one is, but never copied.
    if (type_code && load_u32(place.bytes.data()) != *type_code) continue;
    // Built where it is returned: building it elsewhere and moving it through
    // the Result and the optional costs more than the checks.
    std::optional<Result<Attribute>> out(std::in_place, tl::in_place);
    fill(**out, place.bytes, place.offset);
    return out;
  }
  // `fault` is local and null at the start of each call, so once the walk has stopped the next
  // call falls through to nullopt and the error is not repeated.
  if (fault) return Result<Attribute>(corrupt(fault));
  return std::nullopt;
}

}  // namespace ntfs_core::attribute
