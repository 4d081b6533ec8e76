/*
 * Sends each log line to the active capture or, without one, to standard error. One mutex guards
 * both the pointer to the active capture and the captured entries, so lines from several threads
 * arrive whole. Captures form a chain: each remembers the one it displaced and puts it back when
 * it ends.
 */
#include <cstdio>
#include <mutex>

#include "oslog/log_capture.h"
#include "oslog/logger.h"

namespace oslog {

namespace {

std::mutex sinkMutex;
LogCapture* activeCapture = nullptr;

}  // namespace

std::string_view levelName(Level level) {
  switch (level) {
    case Level::debug: return "debug";
    case Level::info: return "info";
    case Level::notice: return "notice";
    case Level::error: return "error";
    case Level::fault: return "fault";
  }
  return "notice";
}

void Logger::log(Level level, std::string_view format,
                 std::initializer_list<Argument> arguments) const {
  // Rendered before the lock is taken, so that formatting does not hold up other threads.
  Entry entry{subsystem_, category_, level, std::string(format),
              render(format, std::span<const Argument>(arguments.begin(), arguments.size()))};
  std::lock_guard lock(sinkMutex);
  if (activeCapture != nullptr) {
    activeCapture->append(std::move(entry));
    return;
  }
  // Checked after the capture, which therefore receives debug lines too.
  if (level == Level::debug) return;
  // data() may go to %s here because levelName returns string literals, which end in a NUL.
  std::fprintf(stderr, "%s:%s %s: %s\n", entry.subsystem.c_str(), entry.category.c_str(),
               levelName(level).data(), entry.message.c_str());
}

LogCapture::LogCapture() {
  std::lock_guard lock(sinkMutex);
  previous_ = activeCapture;
  activeCapture = this;
}

LogCapture::~LogCapture() {
  std::lock_guard lock(sinkMutex);
  if (activeCapture == this) activeCapture = previous_;
}

// Returns a copy made under the lock, so later lines do not disturb the caller's loop.
std::vector<Entry> LogCapture::entries() const {
  std::lock_guard lock(sinkMutex);
  return entries_;
}

std::vector<std::string> LogCapture::messages() const {
  std::lock_guard lock(sinkMutex);
  std::vector<std::string> out;
  for (const auto& e : entries_) out.push_back(e.message);
  return out;
}

size_t LogCapture::count(std::string_view message) const {
  std::lock_guard lock(sinkMutex);
  size_t n = 0;
  for (const auto& e : entries_) n += e.message == message;
  return n;
}

void LogCapture::clear() {
  std::lock_guard lock(sinkMutex);
  entries_.clear();
}

}  // namespace oslog
