// A plain mutual-exclusion lock, usable with std::lock_guard, and withLock for
// a body that runs while it is held.
#pragma once

#include <mutex>
#include <utility>

namespace foundation {

class Lock {
 public:
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  bool tryLock() { return mutex_.try_lock(); }

  template <class Body>
  decltype(auto) withLock(Body&& body) {
    std::lock_guard guard(mutex_);
    return std::forward<Body>(body)();
  }

 private:
  std::mutex mutex_;
};

}  // namespace foundation
