// File URLs as paths: their standardized form and last component.
#pragma once

#include <filesystem>
#include <string>

namespace varno {

// "." and ".." resolved lexically and no trailing separator (the root stays
// "/"); symbolic links are not followed.
std::filesystem::path standardizedPath(const std::filesystem::path& path);

// The last component of the standardized path; "/" for the root.
std::string lastPathComponent(const std::filesystem::path& path);

}  // namespace varno
