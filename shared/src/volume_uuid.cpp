/*
 * Packs the fixed prefix and the serial into the sixteen bytes of a UUID, so equal serials give
 * equal UUIDs.
 */
#include "volume_uuid.h"

namespace shared {

namespace {

constexpr char kPrefix[8] = {'V', 'R', 'N', 'O', 'N', 'T', 'F', 'S'};

}  // namespace

foundation::UUID volumeUUID(uint64_t serial) {
  foundation::UUID::Bytes bytes{};
  for (size_t i = 0; i < 8; ++i) bytes[i] = uint8_t(kPrefix[i]);
  // The shift falls from 56 to 0, so serial 1 puts 01 in byte 15 and zeros in bytes 8 to 14.
  for (size_t i = 0; i < 8; ++i) bytes[8 + i] = uint8_t(serial >> (56 - 8 * i));
  return foundation::UUID(bytes);
}

}  // namespace shared
