// Which record a lookup of a name in a directory found last: a hint only.
// The record's item says whether what it found still holds (its found name
// and the change marks, ntfs_item.h), so a stale hint costs one lookup of
// the engine, never a wrong answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace fsmodule {

class FoundNames {
 public:
  // Past this many hints the table starts afresh.
  static constexpr size_t kMaximumHints = size_t(1) << 16;

  std::optional<uint64_t> record(uint64_t directory, std::string_view asked) const;
  void note(uint64_t directory, std::string_view asked, uint64_t record);

 private:
  static std::string key(uint64_t directory, std::string_view asked);

  mutable std::mutex lock_;
  std::unordered_map<std::string, uint64_t> records_;
};

}  // namespace fsmodule
