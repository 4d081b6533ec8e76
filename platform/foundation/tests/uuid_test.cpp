// UUID text: parsing either letter case, the canonical upper-case form.
#include <gtest/gtest.h>

#include "foundation/uuid.h"

namespace {

using foundation::UUID;

// The malformed rows differ in what they break: no hyphens, 35 or 37 characters, a plus sign in a
// hyphen's place, a hyphen one place early with the length still 36, and a letter beyond F.
TEST(UUID, ParsesEitherCaseAndRejectsEverythingElse) {
  struct Case {
    const char* text;
    std::optional<std::string> canonical;
  } cases[] = {
      {"5652e54f-4e54-4653-0011-223344556677", "5652E54F-4E54-4653-0011-223344556677"},
      {"5652E54F-4E54-4653-0011-223344556677", "5652E54F-4E54-4653-0011-223344556677"},
      {"00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000000"},
      {"5652E54F4E5446530011223344556677", std::nullopt},
      {"5652E54F-4E54-4653-0011-22334455667", std::nullopt},
      {"5652E54F-4E54-4653-0011-2233445566778", std::nullopt},
      {"5652E54F+4E54-4653-0011-223344556677", std::nullopt},
      {"5652E54F-4E5-44653-0011-223344556677", std::nullopt},
      {"G652E54F-4E54-4653-0011-223344556677", std::nullopt},
      {"/Volumes/Disk", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto uuid = UUID::fromString(c.text);
    EXPECT_EQ(uuid ? std::optional(uuid->uuidString()) : std::nullopt, c.canonical) << c.text;
  }
  // The table's round trip would miss a byte order that parsing and printing both got wrong, so
  // this pins the first digit pair to the first byte, with both letter cases in one text.
  EXPECT_EQ(UUID::fromString("01234567-89ab-cdef-0123-456789ABCDEF")->bytes(),
            (UUID::Bytes{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}));
}

}  // namespace
