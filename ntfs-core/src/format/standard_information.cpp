/*
 * Converts between the raw value and its fields by fixed offsets, passing times through as plain
 * 64-bit numbers.
 */
#include "format/standard_information.h"

#include "base/bytes.h"

namespace ntfs_core::standard_information {

Result<StandardInformation> StandardInformation::parse(std::span<const uint8_t> value) {
  // This one check bounds the five loads below: the last field read starts at 32 and takes 4
  // bytes, ending at 36.
  if (value.size() < kParsedSize) return corrupt(bytes::kFieldOutOfBounds);
  const uint8_t* p = value.data();
  return StandardInformation{bytes::load_u64(p + kCreatedOffset),
                             bytes::load_u64(p + kModifiedOffset),
                             bytes::load_u64(p + kMftChangedOffset),
                             bytes::load_u64(p + kAccessedOffset),
                             bytes::load_u32(p + kAttributesOffset)};
}

std::vector<uint8_t> build_standard_information(uint32_t attributes, uint32_t security_id,
                                                uint64_t time) {
  // The zero fill supplies the fields that are not stored below, such as the bytes from 36 up to
  // the security id at 52.
  std::vector<uint8_t> v(kBuiltSize, 0);
  uint8_t* p = v.data();
  for (size_t at : {kCreatedOffset, kModifiedOffset, kMftChangedOffset, kAccessedOffset})
    bytes::store_u64(p + at, time);
  bytes::store_u32(p + kAttributesOffset, attributes);
  bytes::store_u32(p + kSecurityIdOffset, security_id);
  return v;
}

}  // namespace ntfs_core::standard_information
