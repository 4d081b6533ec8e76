// A task FSKit runs on a resource (load, check, format) and the option
// strings it was started with.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/error.h"

namespace fskit {

struct TaskOptions {
  std::vector<std::string> taskOptions;

  // The options as a bracketed list of quoted strings: ["-f", "a \"b\""].
  std::string description() const;
};

class Task {
 public:
  explicit Task(std::function<void(std::optional<foundation::Error>)> onCompletion = nullptr)
      : onCompletion_(std::move(onCompletion)) {}

  void didComplete(std::optional<foundation::Error> error);

  bool isCompleted() const;
  std::optional<foundation::Error> completionError() const;

 private:
  mutable std::mutex mutex_;
  std::function<void(std::optional<foundation::Error>)> onCompletion_;
  bool completed_ = false;
  std::optional<foundation::Error> error_;
};

}  // namespace fskit
