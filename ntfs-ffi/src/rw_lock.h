// A reader-writer lock that prefers writers: once a writer waits, newly
// arriving readers queue behind it, so a steady stream of reads cannot keep a
// changing call out for ever. (glibc's std::shared_mutex lets a new reader
// pass a waiting writer.) Meets the SharedMutex requirements, so it works
// with std::shared_lock and std::unique_lock.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace ntfs_ffi {

class RwLock {
 public:
  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

  // Observers for tests: threads blocked in lock() / lock_shared().
  size_t writers_waiting();
  size_t readers_waiting();

 private:
  std::mutex mutex_;
  std::condition_variable readers_cv_;
  std::condition_variable writers_cv_;
  size_t readers_ = 0;          // holding shared
  size_t writers_waiting_ = 0;  // blocked in lock()
  size_t readers_waiting_ = 0;  // blocked in lock_shared()
  bool writer_ = false;         // held exclusively
};

}  // namespace ntfs_ffi
