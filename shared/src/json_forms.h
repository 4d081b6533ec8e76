// The JSON forms of the records, exactly as both programs write and read them.
//
// Writers produce compact UTF-8 JSON with every object's keys sorted (the
// volume map's included), leave absent optionals out and write dates as
// seconds since 1970 (a whole number when the date is whole).
// Readers ignore unknown keys and key order, read a null as absent, and fail
// the whole document on a missing required key, a null or wrong-typed value,
// a wrong-typed optional value, or an enumeration string that is no raw value.
// Booleans must be true or false, dates finite JSON numbers.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "foundation/error.h"
#include "volume_status.h"
#include "write_settings.h"

namespace shared {

template <class Record>
struct JsonForm;

template <>
struct JsonForm<WriteSettings> {
  static foundation::Result<std::string> encode(const WriteSettings& settings);
  static foundation::Result<WriteSettings> decode(std::span<const uint8_t> bytes);
};

template <>
struct JsonForm<VolumeStatus> {
  static foundation::Result<std::string> encode(const VolumeStatus& status);
  static foundation::Result<VolumeStatus> decode(std::span<const uint8_t> bytes);
};

template <class Record>
concept JsonRecord = requires(const Record& record, std::span<const uint8_t> bytes) {
  { JsonForm<Record>::encode(record) } -> std::same_as<foundation::Result<std::string>>;
  { JsonForm<Record>::decode(bytes) } -> std::same_as<foundation::Result<Record>>;
};

template <JsonRecord Record>
foundation::Result<std::string> encodeJson(const Record& record) {
  return JsonForm<Record>::encode(record);
}

template <JsonRecord Record>
foundation::Result<Record> decodeJson(std::span<const uint8_t> bytes) {
  return JsonForm<Record>::decode(bytes);
}

}  // namespace shared
