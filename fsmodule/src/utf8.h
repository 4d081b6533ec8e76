// Text that comes back from the engine (names, link targets, error texts) is
// UTF-8 that may be cut or damaged; it is decoded with every invalid
// sequence replaced by U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace fsmodule {

std::string decodeUtf8Lossy(std::string_view bytes);

// The bytes up to the first NUL (all of them when there is none), decoded.
std::string decodeUtf8UpToNul(std::string_view bytes);

// The UTF-16 units of valid UTF-8 text: two for a scalar beyond U+FFFF.
size_t utf16Length(std::string_view utf8);

}  // namespace fsmodule
