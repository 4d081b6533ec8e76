/*
 * Reads and writes file name values, whose fixed fields are followed by a name with its length
 * counted in units. FileName::parse copies everything out, while name_units checks only what it
 * needs to lend a view of the name. build_file_name produces values that parse accepts, but it
 * tests only the name's length; the character rules live in is_valid_name, which callers apply
 * separately.
 */
#include "format/filename.h"

#include "base/bytes.h"

namespace ntfs_core::filename {

using bytes::load_u16;
using bytes::load_u32;
using bytes::load_u64;

std::u16string Utf16le::to_units() const {
  std::u16string out(size(), u'\0');
  for (size_t i = 0; i < out.size(); ++i) out[i] = (*this)[i];
  return out;
}

Result<FileName> FileName::parse(std::span<const uint8_t> value) {
  // This one check covers every fixed-offset load below, since those fields all end by byte 66.
  if (value.size() < kNameOffset) return corrupt(bytes::kFieldOutOfBounds);
  const uint8_t* p = value.data();
  uint8_t length = p[kNameLengthOffset];
  uint8_t name_space = p[kNamespaceOffset];
  if (name_space > kNamespaceWin32AndDos) return corrupt(kFileNameNamespace);
  if (length == 0) return corrupt(kEmptyFileName);
  // At most 66 + 510 bytes: cannot wrap.
  if (value.size() < kNameOffset + 2 * size_t(length)) return corrupt(bytes::kFieldOutOfBounds);

  FileName f;
  f.name = Utf16le{value.subspan(kNameOffset, 2 * size_t(length))}.to_units();
  uint64_t parent = load_u64(p + kParentOffset);
  // The reference packs two values: 0x0002000000000005 is record 5 with sequence 2.
  // parent_reference() joins them again.
  f.parent = parent & record::kRecordNumberMask;
  f.parent_sequence = uint16_t(parent >> 48);
  f.created = load_u64(p + kCreatedOffset);
  f.modified = load_u64(p + kModifiedOffset);
  f.mft_changed = load_u64(p + kMftChangedOffset);
  f.accessed = load_u64(p + kAccessedOffset);
  f.allocated_size = load_u64(p + kAllocatedSizeOffset);
  f.data_size = load_u64(p + kDataSizeOffset);
  f.attributes = load_u32(p + kAttributesOffset);
  // Without the flag the stored four bytes are ignored, whatever they hold.
  f.reparse_tag = (f.attributes & kAttributeReparsePoint) ? load_u32(p + kReparseTagOffset) : 0;
  f.name_space = name_space;
  return f;
}

Result<Utf16le> name_units(std::span<const uint8_t> value) {
  // The length byte itself must exist before it can be read, hence <= and not <.
  if (value.size() <= kNameLengthOffset) return corrupt(bytes::kFieldOutOfBounds);
  size_t bytes = 2 * size_t(value[kNameLengthOffset]);
  if (!bytes::fits(value.size(), kNameOffset, bytes)) return corrupt(bytes::kFieldOutOfBounds);
  // The view points into `value`, whose bytes must outlive it. Unlike parse, this accepts a zero
  // length and returns an empty name.
  return Utf16le{value.subspan(kNameOffset, bytes)};
}

bool is_valid_name(std::u16string_view units) {
  static constexpr std::u16string_view kForbidden = u"\"*/:<>?\\|";
  if (units.empty() || units.size() > kMaxNameUnits) return false;
  for (char16_t u : units)
    if (u < 0x20 || kForbidden.find(u) != std::u16string_view::npos) return false;
  // Reading the last unit relies on the empty name having been refused above.
  return units.back() != u'.' && units.back() != u' ';
}

Result<std::vector<uint8_t>> build_file_name(uint64_t parent_reference, std::u16string_view units,
                                             uint32_t attributes, uint64_t time) {
  if (units.empty() || units.size() > kMaxNameUnits) return fail(Error::invalid_name());
  // The zero fill supplies the fields not stored below: both sizes and the reparse tag.
  std::vector<uint8_t> v(kNameOffset + 2 * units.size(), 0);
  uint8_t* p = v.data();
  bytes::store_u64(p + kParentOffset, parent_reference);
  for (size_t at : {kCreatedOffset, kModifiedOffset, kMftChangedOffset, kAccessedOffset})
    bytes::store_u64(p + at, time);
  bytes::store_u32(p + kAttributesOffset, attributes);
  // Fits one byte because longer names were refused at the top.
  p[kNameLengthOffset] = uint8_t(units.size());
  p[kNamespaceOffset] = kNamespacePosix;
  bytes::store_utf16(p + kNameOffset, units);
  return v;
}

}  // namespace ntfs_core::filename
