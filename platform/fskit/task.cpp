/*
 * Formats task options for display and keeps the outcome of a task. The completion state is
 * guarded by the task's mutex, while the callback runs outside it.
 */
#include "fskit/task.h"

#include <cstdio>

namespace fskit {

namespace {

// A string literal as a debug description writes it.
void appendQuoted(std::string& out, const std::string& text) {
  out.push_back('"');
  // Unsigned, so that bytes of 0x80 and above do not turn negative and get escaped as control
  // characters; UTF-8 text passes through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char escape[12];
          std::snprintf(escape, sizeof escape, "\\u{%x}", c);
          out += escape;
        } else {
          out.push_back(char(c));
        }
    }
  }
  out.push_back('"');
}

}  // namespace

std::string TaskOptions::description() const {
  std::string out = "[";
  for (size_t i = 0; i < taskOptions.size(); ++i) {
    if (i > 0) out += ", ";
    appendQuoted(out, taskOptions[i]);
  }
  out.push_back(']');
  return out;
}

void Task::didComplete(std::optional<foundation::Error> error) {
  std::function<void(std::optional<foundation::Error>)> notify;
  {
    std::lock_guard lock(mutex_);
    completed_ = true;
    error_ = error;
    // Copied so it can be called after unlocking; a callback that asks isCompleted() would
    // otherwise deadlock.
    notify = onCompletion_;
  }
  if (notify) notify(std::move(error));
}

bool Task::isCompleted() const {
  std::lock_guard lock(mutex_);
  return completed_;
}

std::optional<foundation::Error> Task::completionError() const {
  std::lock_guard lock(mutex_);
  return error_;
}

}  // namespace fskit
