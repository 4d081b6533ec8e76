/*
 * Tells drawn Hangul from missing-glyph boxes by shooting an element, shifting its syllables in
 * the live page, shooting it again and putting the text back. The two scripts share
 * window.__uiHangulSaved, so the swap has to run before the restore.
 */
#include "ui/hangul.h"

#include <fmt/format.h>

namespace ui::testing {

namespace {

// Moves each syllable by seven initial consonants (588 syllables each), so
// that every one becomes a visibly different syllable.
constexpr const char* kSwap = R"js((() => {
  const root = document.getElementById(%ID%);
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  const saved = [];
  let count = 0;
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    saved.push([n, n.data]);
    n.data = n.data.replace(/[\uAC00-\uD7A3]/g, c => {
      count++;
      return String.fromCharCode(0xAC00 + (c.charCodeAt(0) - 0xAC00 + 588 * 7) % 11172);
    });
  }
  window.__uiHangulSaved = saved;
  return count;
})())js";

// Without a preceding swap the list is empty and no text changes.
constexpr const char* kRestore =
    "(() => { for (const [n, d] of window.__uiHangulSaved || []) n.data = d; window.__uiHangulSaved = null; })()";

}  // namespace

HangulCheck check_hangul(Browser& browser, const std::string& id, const std::filesystem::path& shots) {
  HangulCheck check;
  Pixels original = browser.screenshot(std::filesystem::path(shots.string() + ".png"), id);
  check.ink = ink(original);
  std::string swap = kSwap;
  // JSON quoting makes the id a JavaScript string literal, so quotes or backslashes in it cannot
  // end the string early.
  swap.replace(swap.find("%ID%"), 4, nlohmann::json(id).dump());
  // For example, 가 at offset 0 moves by 588 * 7 = 4116 to 바.
  check.syllables = browser.evaluate(swap).get<std::size_t>();
  Pixels swapped = browser.screenshot(std::filesystem::path(shots.string() + "-swapped.png"), id);
  browser.evaluate(kRestore);
  check.changed = difference(original, swapped);
  return check;
}

}  // namespace ui::testing
