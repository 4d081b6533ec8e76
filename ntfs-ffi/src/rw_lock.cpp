/*
 * Keeps the lock's state in counters and a flag under one mutex, which is held only while they
 * change. A writer and readers never hold the lock together. Blocked threads wait on separate
 * condition variables, so an unlock can wake one writer or all readers.
 */
#include "rw_lock.h"

namespace ntfs_ffi {

void RwLock::lock() {
  std::unique_lock guard(mutex_);
  // Counted before waiting, so new readers are held back while the present ones finish.
  ++writers_waiting_;
  writers_cv_.wait(guard, [&] { return !writer_ && readers_ == 0; });
  --writers_waiting_;
  writer_ = true;
}

bool RwLock::try_lock() {
  std::lock_guard guard(mutex_);
  if (writer_ || readers_ != 0) return false;
  writer_ = true;
  return true;
}

void RwLock::unlock() {
  std::lock_guard guard(mutex_);
  writer_ = false;
  // Writers first; readers are admitted only when none waits.
  if (writers_waiting_ != 0)
    writers_cv_.notify_one();
  else
    readers_cv_.notify_all();
}

void RwLock::lock_shared() {
  std::unique_lock guard(mutex_);
  ++readers_waiting_;
  readers_cv_.wait(guard, [&] { return !writer_ && writers_waiting_ == 0; });
  --readers_waiting_;
  ++readers_;
}

bool RwLock::try_lock_shared() {
  std::lock_guard guard(mutex_);
  if (writer_ || writers_waiting_ != 0) return false;
  ++readers_;
  return true;
}

void RwLock::unlock_shared() {
  std::lock_guard guard(mutex_);
  // With three readers, the first two unlocks wake nobody.
  if (--readers_ == 0 && writers_waiting_ != 0) writers_cv_.notify_one();
}

size_t RwLock::writers_waiting() {
  std::lock_guard guard(mutex_);
  return writers_waiting_;
}

size_t RwLock::readers_waiting() {
  std::lock_guard guard(mutex_);
  return readers_waiting_;
}

}  // namespace ntfs_ffi
