/*
 * Hands each violation to the newest active recorder, or prints it and aborts when there is none.
 * Recorders form a stack through previous_, so they must be destroyed in the reverse order of
 * their construction. One mutex guards both the stack and the recorded texts.
 */
#include "fskit/reply.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace fskit {

namespace {

std::mutex recorderMutex;
ReplyViolationRecorder* activeRecorder = nullptr;

}  // namespace

void reportReplyViolation(const std::string& request, std::string_view what) {
  std::string text = request + ": " + std::string(what);
  {
    std::lock_guard lock(recorderMutex);
    if (activeRecorder != nullptr) {
      // The lock is still held, so the recorder's destructor cannot finish while it records.
      activeRecorder->record(std::move(text));
      return;
    }
  }
  std::fprintf(stderr, "fskit: reply to %s\n", text.c_str());
  std::abort();
}

ReplyViolationRecorder::ReplyViolationRecorder() {
  std::lock_guard lock(recorderMutex);
  previous_ = activeRecorder;
  activeRecorder = this;
}

ReplyViolationRecorder::~ReplyViolationRecorder() {
  std::lock_guard lock(recorderMutex);
  if (activeRecorder == this) activeRecorder = previous_;
}

std::vector<std::string> ReplyViolationRecorder::violations() const {
  std::lock_guard lock(recorderMutex);
  return violations_;
}

// Called with recorderMutex held.
void ReplyViolationRecorder::record(std::string text) { violations_.push_back(std::move(text)); }

}  // namespace fskit
