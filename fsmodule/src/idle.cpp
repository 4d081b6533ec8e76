/*
 * Keeps one optional start time under a lock: touch sets it and a successful elapsed clears it.
 */
#include "idle.h"

#include <cstdint>

namespace fsmodule {

void Idle::touch() {
  lock_.withLock([&] { last_ = dispatch::Time::now(); });
}

bool Idle::elapsed(double seconds) {
  return lock_.withLock([&] {
    if (!last_) return false;
    const uint64_t now = dispatch::Time::now().uptimeNanoseconds;
    // Unsigned subtraction would wrap if now were earlier.
    const uint64_t since = now >= last_->uptimeNanoseconds ? now - last_->uptimeNanoseconds : 0;
    if (double(since) < seconds * 1e9) return false;
    last_.reset();
    return true;
  });
}

}  // namespace fsmodule
