// What the product says about itself in the About window: its maker, web
// page, support address and notice line. Shown as written, in every locale.
#pragma once

#include <string_view>

namespace varno {

inline constexpr std::string_view kMakerName = "Varno Software";
inline constexpr std::string_view kWebPageURL = "https://www.varnontfs.com";
inline constexpr std::string_view kWebPageLabel = "www.varnontfs.com";  // the address without its scheme
inline constexpr std::string_view kSupportAddress = "support@varnontfs.com";
inline constexpr std::string_view kNoticeLine = "© 2026 Varno Software. All rights reserved.";

}  // namespace varno
