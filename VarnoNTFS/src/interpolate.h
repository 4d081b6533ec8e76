// The application's texts are keyed by their Korean form; a text with a
// volume's name or a reason in it holds one "%@" where the value goes.
#pragma once

#include <string>
#include <string_view>

namespace varno {

// `format` with its first "%@" replaced by `value` (taken as it is, so a value
// holding "%@" stays intact).
std::string interpolate(std::string_view format, std::string_view value);

}  // namespace varno
