// A reply handler that must be called exactly once. Copies share one state:
// a second call is refused (the handler does not run again) and reported,
// and when the last copy goes without any call that is reported too. Reports
// go to the violation handler: by default the program stops with a message;
// tests record them instead with a ReplyViolationRecorder.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "foundation/error.h"

namespace fskit {

void reportReplyViolation(const std::string& request, std::string_view what);

inline constexpr std::string_view kRepliedTwice = "replied twice";
inline constexpr std::string_view kNeverReplied = "never replied";

template <class T>
class Reply {
 public:
  using Result = tl::expected<T, foundation::Error>;
  using Handler = std::function<void(Result)>;

  Reply(std::string request, Handler handler)
      : state_(std::make_shared<State>(std::move(request), std::move(handler))) {}

  void operator()(Result result) const {
    if (state_->replied.exchange(true)) {
      reportReplyViolation(state_->request, kRepliedTwice);
      return;
    }
    if (state_->handler) state_->handler(std::move(result));
  }

  template <class U = T>
    requires(!std::is_void_v<U>)
  void succeed(U value) const {
    (*this)(Result(std::move(value)));
  }
  void succeed() const
    requires std::is_void_v<T>
  {
    (*this)(Result());
  }
  void fail(foundation::Error error) const { (*this)(tl::unexpected(std::move(error))); }

  bool replied() const { return state_->replied; }
  const std::string& request() const { return state_->request; }

 private:
  struct State {
    State(std::string request, Handler handler)
        : request(std::move(request)), handler(std::move(handler)) {}
    ~State() {
      if (!replied) reportReplyViolation(request, kNeverReplied);
    }
    const std::string request;
    const Handler handler;
    std::atomic<bool> replied{false};
  };
  std::shared_ptr<State> state_;
};

// While one lives, violations are recorded here instead of stopping the
// program.
class ReplyViolationRecorder {
 public:
  ReplyViolationRecorder();
  ~ReplyViolationRecorder();
  ReplyViolationRecorder(const ReplyViolationRecorder&) = delete;
  ReplyViolationRecorder& operator=(const ReplyViolationRecorder&) = delete;

  // "<request>: <what>" for each violation, in order.
  std::vector<std::string> violations() const;
  void record(std::string text);

 private:
  ReplyViolationRecorder* previous_;
  std::vector<std::string> violations_;
};

}  // namespace fskit
