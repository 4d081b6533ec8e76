// Extended attributes are the item's named data streams. An attribute's name
// becomes a stream name with each ':' (which NTFS stream names cannot hold)
// replaced by U+F03A, and turns back when listed. Attributes hold at most
// 16 MiB; larger streams are not attributes at all.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace fsmodule {

inline constexpr uint64_t kXattrSizeLimit = 16 * 1024 * 1024;
// U+F03A in UTF-8.
inline constexpr std::string_view kStreamColon = "\xEF\x80\xBA";

std::string streamNameOfXattr(std::string_view xattrName);
std::string xattrNameOfStream(std::string_view streamName);

}  // namespace fsmodule
