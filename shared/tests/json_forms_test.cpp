/*
 * Pins the exact JSON text of the shared records and the rules for reading it back. Some tests
 * compare the encoder's output with literal text, others send records through both directions, and
 * the rest feed the decoder handwritten documents. The helpers encoded and decoded are for cases
 * that should succeed: they report a failure and carry on with an empty value. Tests that expect a
 * failure call encodeJson or decodeJson directly, so that they can look at the error.
 */
#include "json_forms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string_view>

using namespace shared;
using foundation::Date;

namespace {

// This one sorts before kUuidB, since the two first differ at "0000" against "0123". The test of
// the map's order depends on that.
const std::string kUuidA = "56524E4F-4E54-4653-0000-000000000001";
const std::string kUuidB = "56524E4F-4E54-4653-0123-456789ABCDEF";

// The span only points into the text, so the text must outlive its use.
std::span<const uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

template <class Record>
std::string encoded(const Record& record) {
  auto text = encodeJson(record);
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().description);
  // After a failed encoding the empty string keeps the test running without touching an absent
  // value.
  return text.value_or("");
}

template <class Record>
Record decoded(std::string_view text) {
  auto record = decodeJson<Record>(bytesOf(text));
  EXPECT_TRUE(record.has_value()) << text << ": " << (record ? "" : record.error().description);
  // A failed decoding gives a default record, so the caller's comparison can still run after the
  // failure is reported.
  return record.value_or(Record{});
}

TEST(JsonForms, StatusWithoutOptionalsHasThreeSortedKeys) {
  VolumeStatus status{"NTFS", true, std::nullopt, std::nullopt, std::nullopt, Date(1700000000)};
  // A date with no fraction is written as a plain integer, and absent optionals leave out their
  // keys rather than writing null.
  EXPECT_EQ(encoded(status), R"({"name":"NTFS","updated":1700000000,"writable":true})");
}

TEST(JsonForms, StatusWithEveryFieldSortsAllSixKeys) {
  VolumeStatus status{"Data", false, ReadOnlyReason::needsRepair,
                      "NotSafeToWrite(\"interrupted without a journal: needs repair\")",
                      RepairProgress::running, Date(1700000000.5)};
  // The first piece needs the delimiter j because its text contains a parenthesis followed by a
  // quote, which would end a plain raw string early.
  EXPECT_EQ(encoded(status),
            R"j({"detail":"NotSafeToWrite(\"interrupted without a journal: needs repair\")",)j"
            R"("name":"Data","reason":"needsRepair","repair":"running","updated":1700000000.5,)"
            R"("writable":false})");
}

TEST(JsonForms, SettingsSortTheVolumeMapAndOmitAbsentDates) {
  WriteSettings settings;
  // The later key goes in first, so the expected text shows that the order comes from the key and
  // not from insertion.
  settings.volumes[kUuidB] = {"USB", false, Date(1700000120), std::nullopt};
  settings.volumes[kUuidA] = {"백업", true, std::nullopt, Date(1700003600.25)};
  EXPECT_EQ(encoded(settings),
            R"({"volumes":{")" + kUuidA +
                R"(":{"alwaysWrite":true,"name":"백업","repairUntil":1700003600.25},")" + kUuidB +
                R"(":{"alwaysWrite":false,"grantedUntil":1700000120,"name":"USB"}},"writeAll":false})");
  EXPECT_EQ(encoded(WriteSettings{}), R"({"volumes":{},"writeAll":false})");
}

TEST(JsonForms, EveryRecordRoundTrips) {
  // The dates include zero, a negative one and 1e-3, which has no exact binary form. Equality is
  // exact, so the writer must print enough digits to give back the same double. The empty detail
  // must also come back as an empty string and not as absent.
  std::vector<VolumeStatus> statuses{
      {"NTFS", true, std::nullopt, std::nullopt, std::nullopt, Date(0)},
      {"이름 \"quoted\"\n\ttab", false, ReadOnlyReason::other, "", RepairProgress::failed,
       Date(-12.125)},
      {"", false, std::nullopt, "detail only", RepairProgress::succeeded, Date(1e-3)},
  };
  // Walks the table of raw values by index, so a reason added to that table is tried here without
  // a change to the test.
  for (size_t i = 0; i < kReadOnlyReasonRawValues.size(); ++i) {
    statuses.push_back({"r", false, ReadOnlyReason(i), "d", std::nullopt, Date(1700000000.123456)});
  }
  for (const auto& status : statuses) {
    EXPECT_EQ(decoded<VolumeStatus>(encoded(status)), status) << encoded(status);
  }

  WriteSettings settings{true, {}};
  settings.volumes[kUuidA] = {"A", false, std::nullopt, std::nullopt};
  // One third needs the full precision of a double, and 1e17 tests a large magnitude.
  settings.volumes[kUuidB] = {"B", true, Date(1.0 / 3.0), Date(1e17)};
  // Map keys are carried as plain strings: one that is no UUID must survive the trip too.
  settings.volumes["not-a-uuid"] = {"C", false, Date(-1e15), Date(1700000000)};
  for (const auto& s : {settings, WriteSettings{}}) {
    EXPECT_EQ(decoded<WriteSettings>(encoded(s)), s) << encoded(s);
  }
}

TEST(JsonForms, ReadersTakeNullAsAbsentIgnoreUnknownKeysAndOrder) {
  auto status = decoded<VolumeStatus>(
      R"({"writable":false,"extra":{"nested":[1,2]},"updated":5,"reason":null,)"
      R"("detail":null,"repair":null,"name":"X"})");
  EXPECT_EQ(status, (VolumeStatus{"X", false, std::nullopt, std::nullopt, std::nullopt, Date(5)}));

  // An unknown key is skipped at both levels, the top and inside a volume, and 2.5e0 shows that
  // exponent notation is accepted.
  auto settings = decoded<WriteSettings>(
      R"({"future":true,"volumes":{"K":{"name":"N","alwaysWrite":false,"grantedUntil":null,)"
      R"("repairUntil":2.5e0,"unknown":"x"}},"writeAll":true})");
  WriteSettings expected{true, {{"K", {"N", false, std::nullopt, Date(2.5)}}}};
  EXPECT_EQ(settings, expected);
}

TEST(JsonForms, SettingsFailWholeOnEveryBrokenRule) {
  // Covers text that is not JSON, a wrong top-level type, missing or null required keys, wrong
  // value types, a number too large for a double (1e400), text after the end and a key that is not
  // UTF-8. One bad volume entry is enough to lose the whole document, so no partly read
  // permissions come back.
  const char* documents[] = {
      "",
      "not json",
      "[]",
      "\"text\"",
      R"({"volumes":{}})",
      R"({"writeAll":false})",
      R"({"writeAll":null,"volumes":{}})",
      R"({"writeAll":false,"volumes":null})",
      R"({"writeAll":1,"volumes":{}})",
      R"({"writeAll":"true","volumes":{}})",
      R"({"writeAll":false,"volumes":[]})",
      R"({"writeAll":false,"volumes":{"K":true}})",
      R"({"writeAll":false,"volumes":{"K":{"alwaysWrite":false}}})",
      R"({"writeAll":false,"volumes":{"K":{"name":"N"}}})",
      R"({"writeAll":false,"volumes":{"K":{"name":7,"alwaysWrite":false}}})",
      R"({"writeAll":false,"volumes":{"K":{"name":"N","alwaysWrite":0}}})",
      R"({"writeAll":false,"volumes":{"K":{"name":"N","alwaysWrite":false,"grantedUntil":"2024"}}})",
      R"({"writeAll":false,"volumes":{"K":{"name":"N","alwaysWrite":false,"repairUntil":true}}})",
      R"({"writeAll":false,"volumes":{"K":{"name":"N","alwaysWrite":false,"repairUntil":1e400}}})",
      R"({"writeAll":false,"volumes":{}} trailing)",
      "{\"writeAll\":false,\"volumes\":{\"\xff\":{\"name\":\"N\",\"alwaysWrite\":false}}}",
  };
  for (const char* text : documents) {
    auto result = decodeJson<WriteSettings>(bytesOf(text));
    // This has to stop the test, because the next lines read the error, which exists only after a
    // failure.
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error().code, foundation::kCoderReadCorrupt) << text;
    EXPECT_FALSE(result.error().description.empty()) << text;
  }
}

TEST(JsonForms, StatusFailsWholeOnEveryBrokenRule) {
  // Optional keys may be absent or null, but a present value must be valid: an unknown reason or a
  // numeric detail fails the record instead of reading as absent. Raw values are matched by case,
  // so "Running" is refused where "running" is known.
  const char* documents[] = {
      R"({"writable":true,"updated":1})",
      R"({"name":"N","updated":1})",
      R"({"name":"N","writable":true})",
      R"({"name":"N","writable":true,"updated":null})",
      R"({"name":null,"writable":true,"updated":1})",
      R"({"name":"N","writable":true,"updated":"1"})",
      R"({"name":"N","writable":"false","updated":1})",
      R"({"name":"N","writable":false,"updated":1,"reason":"NotAllowed"})",
      R"({"name":"N","writable":false,"updated":1,"reason":"hibernated"})",
      R"({"name":"N","writable":false,"updated":1,"reason":3})",
      R"({"name":"N","writable":false,"updated":1,"repair":"done"})",
      R"({"name":"N","writable":false,"updated":1,"repair":"Running"})",
      R"({"name":"N","writable":false,"updated":1,"detail":42})",
      R"({"name":"N","writable":false,"updated":-1e999})",
  };
  for (const char* text : documents) {
    auto result = decodeJson<VolumeStatus>(bytesOf(text));
    EXPECT_FALSE(result) << text;
  }
}

TEST(JsonForms, FailuresNameTheKey) {
  auto missing = decodeJson<WriteSettings>(bytesOf(R"({"volumes":{}})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().description, "writeAll is missing");
  auto reason = decodeJson<VolumeStatus>(
      bytesOf(R"({"name":"N","writable":false,"updated":1,"reason":"broken"})"));
  ASSERT_FALSE(reason);
  EXPECT_EQ(reason.error().description, "reason holds no known value: broken");
  // The error gives the way down to the value, with the map key "K" as one step of the dotted
  // path.
  auto nested = decodeJson<WriteSettings>(
      bytesOf(R"({"writeAll":false,"volumes":{"K":{"name":"N","alwaysWrite":"yes"}}})"));
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().description, "volumes.K.alwaysWrite is not true or false");
}

TEST(JsonForms, WritersRefuseDatesJsonCannotHold) {
  // JSON has no spelling for NaN or infinity, so the encoder must fail rather than write a
  // document that no reader accepts.
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    VolumeStatus status{"N", true, std::nullopt, std::nullopt, std::nullopt, Date(bad)};
    auto result = encodeJson(status);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, foundation::kCoderInvalidValue);
    EXPECT_EQ(result.error().description, "updated is not a finite number");

    WriteSettings settings;
    // The bad date sits inside a map entry here, which shows that a nested failure also fails the
    // whole document.
    settings.volumes["K"] = {"N", false, std::nullopt, Date(bad)};
    EXPECT_FALSE(encodeJson(settings));
  }
}

// A name that is not UTF-8 (a damaged label) still gives a valid document.
TEST(JsonForms, InvalidUtf8IsReplacedNotFatal) {
  VolumeStatus status{"bad\xff" "label", true, std::nullopt, std::nullopt, std::nullopt, Date(1)};
  auto back = decoded<VolumeStatus>(encoded(status));
  // The byte FF never occurs in UTF-8. It becomes EF BF BD, the encoding of the replacement
  // character U+FFFD, so the name read back differs from the one written.
  EXPECT_EQ(back.name, "bad\xEF\xBF\xBDlabel");
}

}  // namespace
