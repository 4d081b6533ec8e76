// Whether Korean text on a page is drawn with real glyphs. A missing font
// draws every Hangul syllable as the same box, so the element is shot twice:
// as it is, and with every syllable replaced by a different one (the text is
// put back afterwards). Real glyphs change the picture; boxes do not.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "ui/browser.h"

namespace ui::testing {

struct HangulCheck {
  std::size_t syllables = 0;  // Hangul syllables in the element's text
  std::size_t ink = 0;        // drawn pixels in the first shot
  std::size_t changed = 0;    // pixels that differ between the two shots

  bool renders() const { return syllables > 0 && ink > 0 && changed > 0; }
};

// Shots go to <shots>.png and <shots>-swapped.png.
HangulCheck check_hangul(Browser& browser, const std::string& id, const std::filesystem::path& shots);

}  // namespace ui::testing
