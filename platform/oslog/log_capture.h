// Collects every logged line while it lives (for tests), instead of printing.
// One at a time: a new capture takes over from an older one until it goes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "oslog/logger.h"

namespace oslog {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Entry> entries() const;
  // The rendered messages, in order.
  std::vector<std::string> messages() const;
  // How many lines had exactly this rendered message.
  size_t count(std::string_view message) const;
  void clear();

  // Called with the sink's lock held.
  void append(Entry entry) { entries_.push_back(std::move(entry)); }

 private:
  LogCapture* previous_;
  std::vector<Entry> entries_;
};

}  // namespace oslog
