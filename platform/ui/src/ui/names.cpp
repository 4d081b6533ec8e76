/*
 * Translates enum values into fixed words by using each value as an index into a table. Every
 * name_of() overload goes through pick(), and the returned views point to string literals, so they
 * stay valid for the whole run.
 */
#include "ui/names.h"

#include <array>

namespace ui {

namespace {

// A value beyond the table gives "?" instead of reading past its end. The words must stand in the
// order of the enum.
template <std::size_t N, class E>
std::string_view pick(const std::array<std::string_view, N>& words, E value) {
  auto i = static_cast<std::size_t>(value);
  return i < N ? words[i] : std::string_view{"?"};
}

constexpr std::array<std::string_view, 13> kColors{"primary", "secondary", "tertiary", "quaternary", "accent",
                                                   "red",     "orange",    "yellow",   "green",      "blue",
                                                   "gray",    "white",     "black"};
// Become f- classes in the page, so a changed word needs the same change in kPageStyle.
constexpr std::array<std::string_view, 11> kTextStyles{"large-title", "title",    "title2",  "title3",
                                                       "headline",    "subheadline", "body", "callout",
                                                       "footnote",    "caption",  "caption2"};
constexpr std::array<std::string_view, 9> kWeights{"ultralight", "thin", "light", "regular", "medium",
                                                   "semibold",   "bold", "heavy", "black"};
constexpr std::array<std::string_view, 5> kAlignments{"leading", "center", "trailing", "top", "bottom"};
// Become k- classes, with the same tie to kPageStyle.
constexpr std::array<std::string_view, 6> kButtonStyles{"automatic",  "plain",    "link",
                                                        "borderless", "bordered", "bordered-prominent"};
constexpr std::array<std::string_view, 4> kControlSizes{"mini", "small", "regular", "large"};

}  // namespace

std::string_view name_of(ColorName c) { return pick(kColors, c); }
std::string_view name_of(TextStyle s) { return pick(kTextStyles, s); }
std::string_view name_of(Weight w) { return pick(kWeights, w); }
std::string_view name_of(Alignment a) { return pick(kAlignments, a); }
std::string_view name_of(ButtonStyle s) { return pick(kButtonStyles, s); }
std::string_view name_of(ControlSize s) { return pick(kControlSizes, s); }

}  // namespace ui
