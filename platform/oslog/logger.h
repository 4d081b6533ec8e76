// A logger of the unified log: every line carries the logger's subsystem and
// category, a level, the format as written and the rendered message.
//
// Lines go to standard error (debug lines are dropped there) unless a
// LogCapture lives, which then receives every line of every logger instead.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "oslog/log_format.h"

namespace oslog {

enum class Level { debug, info, notice, error, fault };

std::string_view levelName(Level level);

struct Entry {
  std::string subsystem;
  std::string category;
  Level level;
  std::string format;   // as the caller wrote it
  std::string message;  // rendered with the arguments
};

class Logger {
 public:
  Logger(std::string subsystem, std::string category)
      : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  template <class... Args>
  void debug(std::string_view format, const Args&... args) const {
    log(Level::debug, format, {argument(args)...});
  }
  template <class... Args>
  void info(std::string_view format, const Args&... args) const {
    log(Level::info, format, {argument(args)...});
  }
  template <class... Args>
  void notice(std::string_view format, const Args&... args) const {
    log(Level::notice, format, {argument(args)...});
  }
  template <class... Args>
  void error(std::string_view format, const Args&... args) const {
    log(Level::error, format, {argument(args)...});
  }
  template <class... Args>
  void fault(std::string_view format, const Args&... args) const {
    log(Level::fault, format, {argument(args)...});
  }

  void log(Level level, std::string_view format, std::initializer_list<Argument> arguments) const;

 private:
  std::string subsystem_;
  std::string category_;
};

}  // namespace oslog
