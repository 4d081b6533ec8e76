// The Finder's order of names in the current locale: letter case ignored
// (names that differ only in case compare equal), accents counted, runs of
// digits compared by their numeric value.
#pragma once

#include <string_view>

namespace varno {

// Negative, zero or positive as `a` sorts before, with or after `b`.
int localizedStandardCompare(std::string_view a, std::string_view b);

}  // namespace varno
