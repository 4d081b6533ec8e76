// A name as FSKit passes it: bytes, which have a string form only when they
// are valid UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fskit {

class FileName {
 public:
  FileName() = default;
  explicit FileName(std::string_view bytes) : bytes_(bytes) {}

  const std::string& data() const { return bytes_; }
  std::optional<std::string> string() const;

  friend bool operator==(const FileName&, const FileName&) = default;

 private:
  std::string bytes_;
};

bool isValidUtf8(std::string_view bytes);

}  // namespace fskit
