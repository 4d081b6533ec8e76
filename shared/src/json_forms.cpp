/*
 * Converts the two shared records to and from JSON, reporting failures as Result values. Decoding
 * parses the bytes into a top-level object, then an ObjectReader hands each key's value to a small
 * reader function; the first failure ends the whole decode. Encoding builds a JSON object and
 * dumps it, and only a date can make it fail. Both directions pass a dotted path down, so an error
 * names the exact place, such as "volumes.<key>.grantedUntil".
 */
#include "json_forms.h"

#include <cmath>

#include <nlohmann/json.hpp>

namespace shared {

namespace {

using nlohmann::json;
using foundation::Date;
using foundation::Error;
using foundation::Result;

// This message stands alone; those below that begin with a space are appended to a path, as in
// "writeAll is missing".
constexpr std::string_view kNotJson = "the data is not valid UTF-8 JSON";
constexpr std::string_view kMissing = " is missing";
constexpr std::string_view kNotObject = " is not an object";
constexpr std::string_view kNotString = " is not a string";
constexpr std::string_view kNotBoolean = " is not true or false";
constexpr std::string_view kNotNumber = " is not a number";
constexpr std::string_view kNotFinite = " is not a finite number";
constexpr std::string_view kNotRawValue = " holds no known value: ";

// Doubles hold every integer up to 2^53 exactly.
constexpr double kLargestExactInteger = 9007199254740992.0;

// For data that was read and does not fit; invalidValue() is its counterpart for a record that
// cannot be written.
Error corrupt(const std::string& path, std::string_view what) {
  return Error{std::string(foundation::kCocoaErrorDomain), foundation::kCoderReadCorrupt,
               path + std::string(what)};
}

Error invalidValue(const std::string& path, std::string_view what) {
  return Error{std::string(foundation::kCocoaErrorDomain), foundation::kCoderInvalidValue,
               path + std::string(what)};
}

// The top level has an empty path, so its keys get no leading dot: "" and "name" give "name",
// "volumes" and "X" give "volumes.X".
std::string member(const std::string& path, const std::string& key) {
  return path.empty() ? key : path + "." + key;
}

// --- reading -------------------------------------------------------------

Result<std::string> asString(const json& value, const std::string& path) {
  if (!value.is_string()) return foundation::failure(corrupt(path, kNotString));
  return value.get<std::string>();
}

Result<bool> asBoolean(const json& value, const std::string& path) {
  if (!value.is_boolean()) return foundation::failure(corrupt(path, kNotBoolean));
  return value.get<bool>();
}

Result<Date> asDate(const json& value, const std::string& path) {
  if (!value.is_number()) return foundation::failure(corrupt(path, kNotNumber));
  // Whole and fractional numbers are both accepted and read as a double, so integers beyond 2^53
  // may be rounded.
  double seconds = value.get<double>();
  if (!std::isfinite(seconds)) return foundation::failure(corrupt(path, kNotFinite));
  return Date(seconds);
}

// `fromRaw` maps the string to a case. An unknown string is an error that quotes it, not a
// fallback to some default case.
template <class Enum>
Result<Enum> asCase(const json& value, const std::string& path,
                    std::optional<Enum> (*fromRaw)(std::string_view)) {
  if (!value.is_string()) return foundation::failure(corrupt(path, kNotString));
  const auto& raw = value.get_ref<const std::string&>();
  auto found = fromRaw(raw);
  if (!found) return foundation::failure(corrupt(path, std::string(kNotRawValue) + raw));
  return *found;
}

Result<ReadOnlyReason> asReason(const json& value, const std::string& path) {
  return asCase<ReadOnlyReason>(value, path, readOnlyReason);
}

Result<RepairProgress> asRepair(const json& value, const std::string& path) {
  return asCase<RepairProgress>(value, path, repairProgress);
}

// The members of one JSON object; a null member counts as absent.
class ObjectReader {
 public:
  // Keeps a reference to the object, which must outlive the reader; the path is the reader's own.
  ObjectReader(const json& object, std::string path) : object_(object), path_(std::move(path)) {}

  // `read` takes a value and its path and returns a Result. The call inside decltype is never run;
  // it only names the return type. A null member is reported as missing.
  template <class Read>
  auto required(const std::string& key, Read read) const -> decltype(read(json(), std::string())) {
    const json* value = find(key);
    if (value == nullptr) return foundation::failure(corrupt(member(path_, key), kMissing));
    return read(*value, member(path_, key));
  }

  // An absent or null member succeeds with an empty optional, while a member that is present but
  // wrong still fails the document.
  template <class Read>
  auto optional(const std::string& key, Read read) const
      -> Result<std::optional<typename decltype(read(json(), std::string()))::value_type>> {
    const json* value = find(key);
    if (value == nullptr) return std::nullopt;
    auto decoded = read(*value, member(path_, key));
    if (!decoded) return foundation::failure(decoded.error());
    return std::optional(std::move(*decoded));
  }

 private:
  const json* find(const std::string& key) const {
    auto it = object_.find(key);
    return it == object_.end() || it->is_null() ? nullptr : &*it;
  }

  const json& object_;
  std::string path_;
};

// Parses the bytes and checks that they hold an object.
Result<json> parseObject(std::span<const uint8_t> bytes) {
  // With exceptions off, bad syntax or invalid UTF-8 yields a discarded value. It is tested before
  // the object check so that it gets its own message; valid JSON such as [] fails at the second
  // check.
  json document = json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) {
    return foundation::failure(Error{std::string(foundation::kCocoaErrorDomain),
                                     foundation::kCoderReadCorrupt, std::string(kNotJson)});
  }
  if (!document.is_object()) return foundation::failure(corrupt("the document", kNotObject));
  return document;
}

// Evaluates the expression once, then either returns its error from the enclosing function or
// declares `target` with the value moved out. It expands to several statements and declares two
// names, so it needs a braced scope and a fresh target name there.
#define SHARED_TRY(target, expression)                          \
  auto target##Result = (expression);                           \
  if (!target##Result) return foundation::failure(target##Result.error()); \
  auto target = std::move(*target##Result)

Result<VolumeSetting> asVolumeSetting(const json& value, const std::string& path) {
  if (!value.is_object()) return foundation::failure(corrupt(path, kNotObject));
  ObjectReader reader(value, path);
  SHARED_TRY(name, reader.required("name", asString));
  SHARED_TRY(alwaysWrite, reader.required("alwaysWrite", asBoolean));
  SHARED_TRY(grantedUntil, reader.optional("grantedUntil", asDate));
  SHARED_TRY(repairUntil, reader.optional("repairUntil", asDate));
  return VolumeSetting{std::move(name), alwaysWrite, grantedUntil, repairUntil};
}

// Keys are taken as they stand, without checking that they are UUIDs. One bad entry fails the
// whole map.
Result<std::map<std::string, VolumeSetting>> asVolumes(const json& value, const std::string& path) {
  if (!value.is_object()) return foundation::failure(corrupt(path, kNotObject));
  std::map<std::string, VolumeSetting> volumes;
  for (const auto& [key, entry] : value.items()) {
    SHARED_TRY(setting, asVolumeSetting(entry, member(path, key)));
    volumes.emplace(key, std::move(setting));
  }
  return volumes;
}

// --- writing -------------------------------------------------------------

Result<json> dateValue(Date date, const std::string& path) {
  double seconds = date.timeIntervalSince1970();
  // The JSON library would write a non-finite number as null, which a reader takes for an absent
  // date, so it is refused here.
  if (!std::isfinite(seconds)) return foundation::failure(invalidValue(path, kNotFinite));
  // A whole date is written as an integer: 1700000000.0 becomes 1700000000, while 0.5 stays a
  // fraction. The bound also keeps the cast within int64_t.
  if (std::trunc(seconds) == seconds && std::fabs(seconds) <= kLargestExactInteger) {
    return json(int64_t(seconds));
  }
  return json(seconds);
}

Result<json> volumeSettingValue(const VolumeSetting& setting, const std::string& path) {
  json entry = json::object();
  entry["name"] = setting.name;
  entry["alwaysWrite"] = setting.alwaysWrite;
  if (setting.grantedUntil) {
    SHARED_TRY(granted, dateValue(*setting.grantedUntil, member(path, "grantedUntil")));
    entry["grantedUntil"] = std::move(granted);
  }
  if (setting.repairUntil) {
    SHARED_TRY(repair, dateValue(*setting.repairUntil, member(path, "repairUntil")));
    entry["repairUntil"] = std::move(repair);
  }
  return entry;
}

// Compact; invalid UTF-8 in a string is replaced rather than failing the write.
std::string dump(const json& document) {
  // The false keeps non-ASCII letters as UTF-8 instead of escaping them. The library's default
  // error handler would throw on invalid UTF-8.
  return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

Result<std::string> JsonForm<WriteSettings>::encode(const WriteSettings& settings) {
  json volumes = json::object();
  for (const auto& [uuid, setting] : settings.volumes) {
    // A date that cannot be written in one volume fails the whole encode, so no partial settings
    // are returned.
    SHARED_TRY(entry, volumeSettingValue(setting, member("volumes", uuid)));
    volumes[uuid] = std::move(entry);
  }
  // The library keeps object keys sorted, so the order of these assignments does not show:
  // "volumes" comes out before "writeAll".
  json document = json::object();
  document["writeAll"] = settings.writeAll;
  document["volumes"] = std::move(volumes);
  return dump(document);
}

Result<WriteSettings> JsonForm<WriteSettings>::decode(std::span<const uint8_t> bytes) {
  SHARED_TRY(document, parseObject(bytes));
  ObjectReader reader(document, "");
  SHARED_TRY(writeAll, reader.required("writeAll", asBoolean));
  // The key must be there even when no volume is set; an empty object gives an empty map.
  SHARED_TRY(volumes, reader.required("volumes", asVolumes));
  return WriteSettings{writeAll, std::move(volumes)};
}

Result<std::string> JsonForm<VolumeStatus>::encode(const VolumeStatus& status) {
  json document = json::object();
  document["name"] = status.name;
  document["writable"] = status.writable;
  // Optional fields are added only when set, so the output holds no nulls. The cases are written
  // as their raw strings, which asReason() and asRepair() look up again.
  if (status.reason) document["reason"] = std::string(rawValue(*status.reason));
  if (status.detail) document["detail"] = *status.detail;
  if (status.repair) document["repair"] = std::string(rawValue(*status.repair));
  SHARED_TRY(updated, dateValue(status.updated, "updated"));
  document["updated"] = std::move(updated);
  return dump(document);
}

Result<VolumeStatus> JsonForm<VolumeStatus>::decode(std::span<const uint8_t> bytes) {
  SHARED_TRY(document, parseObject(bytes));
  ObjectReader reader(document, "");
  SHARED_TRY(name, reader.required("name", asString));
  SHARED_TRY(writable, reader.required("writable", asBoolean));
  // The reason, detail and repair may be absent or null; the other three keys are required.
  SHARED_TRY(reason, reader.optional("reason", asReason));
  SHARED_TRY(detail, reader.optional("detail", asString));
  SHARED_TRY(repair, reader.optional("repair", asRepair));
  SHARED_TRY(updated, reader.required("updated", asDate));
  return VolumeStatus{std::move(name), writable, reason, std::move(detail), repair, updated};
}

}  // namespace shared
