// The application's texts are keyed by their Korean form; a text with a
// volume's name, a reason or a size in it holds one "%@" per value.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace varno {

// `format` with its "%@" placeholders replaced by `values` in order (each
// taken as it is, so a value holding "%@" stays intact). Placeholders beyond
// the values are left as they are.
std::string interpolate(std::string_view format, std::initializer_list<std::string_view> values);
inline std::string interpolate(std::string_view format, std::string_view value) {
  return interpolate(format, {value});
}

}  // namespace varno
