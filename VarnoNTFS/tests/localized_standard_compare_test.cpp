// The Finder's name order.
#include <gtest/gtest.h>

#include "localized_standard_compare.h"

namespace {

// Reduces a comparison result to -1, 0 or 1, so the table depends on its sign and not its size: 7
// becomes 1.
int sign(int value) { return (value > 0) - (value < 0); }

TEST(LocalizedStandardCompare, CaseInsensitiveWithNumbersByValue) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  } cases[] = {
      {"Disk 2", "Disk 10", -1}, {"disk 2", "Disk 10", -1}, {"Disk 10", "Disk 9", 1},
      {"alpha", "Beta", -1},     {"Beta", "alpha", 1},      {"Same", "Same", 0},        {"", "A", -1},
      {"Ärger", "Alpha", 1},     {"Ärger", "beta", -1},     {"한글", "Disk", 1},         {"a", "A", 0},
      {"usb", "USB", 0},         {"resume", "résumé", -1},
  };
  // "Disk 10" must follow "Disk 9" since 10 > 9, although '1' sorts before '9' as a character.
  for (const auto& c : cases) {
    EXPECT_EQ(sign(varno::localizedStandardCompare(c.a, c.b)), c.order) << c.a << " / " << c.b;
  }
}

}  // namespace
