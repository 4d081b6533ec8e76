// Counts of one volume's device and engine operations since the last drain,
// by key. The commit timer drains them into one debug line a second.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "foundation/lock.h"

namespace fsmodule {

namespace TallyKey {
inline constexpr std::string_view deviceRead = "dev.read";
inline constexpr std::string_view deviceWrite = "dev.write";
inline constexpr std::string_view deviceWriteKB = "dev.writeKB";
inline constexpr std::string_view deviceUnaligned = "dev.unaligned";
inline constexpr std::string_view create = "op.create";
inline constexpr std::string_view remove = "op.remove";
inline constexpr std::string_view rename = "op.rename";
inline constexpr std::string_view write = "op.write";
inline constexpr std::string_view setSize = "op.setSize";
inline constexpr std::string_view setTimes = "op.setTimes";
inline constexpr std::string_view setStream = "op.setStream";
inline constexpr std::string_view removeStream = "op.removeStream";
inline constexpr std::string_view clean = "clean";
inline constexpr std::string_view markClean = "op.markClean";
inline constexpr std::string_view sync = "op.sync";
// Followed by the synchronise flags in decimal.
inline constexpr std::string_view syncFlagsPrefix = "sync.";
}  // namespace TallyKey

class Tally {
 public:
  void add(std::string_view key, int64_t count = 1);
  // "key=count" pairs in ascending key order, joined by single spaces ("" when
  // empty); the counts start again from zero.
  std::string drain();

 private:
  std::map<std::string, int64_t, std::less<>> counts_;
  foundation::Lock lock_;
};

}  // namespace fsmodule
