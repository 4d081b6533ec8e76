// For GoogleTest browser tests: skips when no browser can run here, except
// under CI (CI=true), where the missing browser fails the test instead.
#pragma once

#include <gtest/gtest.h>

#include "ui/browser.h"

#define UI_REQUIRE_BROWSER()                                                        \
  do {                                                                              \
    if (auto ui_why_ = ::ui::testing::browser_unavailable()) {                      \
      if (::ui::testing::under_ci()) FAIL() << *ui_why_ << " (CI runs browser tests)"; \
      GTEST_SKIP() << *ui_why_;                                                     \
    }                                                                               \
  } while (0)
