/*
 * Sums counts by key under one lock; draining swaps the whole map out, so each count lands in
 * exactly one drained text and the formatting runs unlocked.
 */
#include "tally.h"

namespace fsmodule {

void Tally::add(std::string_view key, int64_t count) {
  lock_.withLock([&] {
    auto it = counts_.find(key);
    if (it == counts_.end()) it = counts_.emplace(std::string(key), 0).first;
    it->second += count;
  });
}

std::string Tally::drain() {
  std::map<std::string, int64_t, std::less<>> taken;
  lock_.withLock([&] { taken.swap(counts_); });
  std::string text;
  for (const auto& [key, count] : taken) {
    if (!text.empty()) text += ' ';
    text += key;
    text += '=';
    text += std::to_string(count);
  }
  return text;
}

}  // namespace fsmodule
