/*
 * Normalizes paths by their text alone, without asking the file system.
 */
#include "url_path.h"

namespace varno {

std::filesystem::path standardizedPath(const std::filesystem::path& path) {
  // Normalizing "/a/b/../c/" gives "/a/c/"; the loop drops the last slash, without which
  // filename() would be empty.
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::string lastPathComponent(const std::filesystem::path& path) {
  auto standardized = standardizedPath(path);
  if (standardized == "/") return "/";
  return standardized.filename().string();
}

}  // namespace varno
