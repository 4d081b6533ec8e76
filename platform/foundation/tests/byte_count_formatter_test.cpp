/*
 * Checks the text made for byte counts in two styles, the file style scaling by 1000 and the
 * memory style by 1024. A table pairs counts with expected texts for the first; direct comparisons
 * cover the second.
 */
#include "foundation/byte_count_formatter.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace foundation {
namespace {

// The unit follows the rounded value: 999'999 bytes would round to 1000 KB, so 1 MB is expected.
// The INT64_MIN row matters because its magnitude does not fit in int64_t.
TEST(ByteCountFormatter, FileStyleUsesDecimalUnitsAndDigitsByUnit) {
  struct Case {
    int64_t bytes;
    const char* text;
  } cases[] = {
      {0, "Zero KB"},
      {1, "1 byte"},
      {999, "999 bytes"},
      {1000, "1 KB"},
      {1499, "1 KB"},
      {1500, "2 KB"},
      {999'499, "999 KB"},
      {999'999, "1 MB"},
      {1'500'000, "1.5 MB"},
      {2'000'000, "2 MB"},
      {1'234'567'890, "1.23 GB"},
      {1'200'000'000, "1.2 GB"},
      {931'509'000'000, "931.51 GB"},
      {999'999'000'000, "1 TB"},
      {4'000'787'030'016, "4 TB"},
      {-1500, "-2 KB"},
      {INT64_MAX, "9.22 EB"},
      {INT64_MIN, "-9.22 EB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stringFromByteCount(c.bytes, ByteCountFormatterCountStyle::file), c.text) << c.bytes;
  }
}

TEST(ByteCountFormatter, MemoryStyleUsesBinaryUnits) {
  EXPECT_EQ(stringFromByteCount(1023, ByteCountFormatterCountStyle::memory), "1023 bytes");
  EXPECT_EQ(stringFromByteCount(1024, ByteCountFormatterCountStyle::memory), "1 KB");
  EXPECT_EQ(stringFromByteCount(3 * 1024 * 1024 / 2, ByteCountFormatterCountStyle::memory), "1.5 MB");
}

}  // namespace
}  // namespace foundation
