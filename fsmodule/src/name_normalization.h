// The form in which the module gives new names to the engine, and tries as
// the second form of a lookup: Unicode Normalization Form C, except that the
// scalars in U+2000..U+2FFF, U+F900..U+FAFF and U+2F800..U+2FAFF stay as they
// are. Each run of other scalars between them is normalised on its own, so a
// kept scalar never merges with its neighbours.
#pragma once

#include <string>
#include <string_view>

namespace fsmodule {

// `name` is valid UTF-8.
std::string normalizedName(std::string_view name);

bool isKeptScalar(char32_t scalar);

// Canonically equivalent strings (equal in Normalization Form C, with no
// scalar kept aside). Both are valid UTF-8.
bool canonicallyEquivalent(std::string_view a, std::string_view b);

}  // namespace fsmodule
