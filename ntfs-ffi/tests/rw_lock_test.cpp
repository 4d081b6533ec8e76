// The handle's reader-writer lock: readers share, a writer is alone, and a
// waiting writer keeps newly arriving readers out.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rw_lock.h"

namespace {

using ntfs_ffi::RwLock;

// Waits (without timing) until `done` holds; each look takes the lock's mutex.
template <class Done>
void wait_until(Done done) {
  while (!done()) std::this_thread::yield();
}

TEST(RwLock, ReadersShareAndAWriterIsAlone) {
  RwLock lock;
  lock.lock_shared();
  ASSERT_TRUE(lock.try_lock_shared());
  EXPECT_FALSE(lock.try_lock());
  lock.unlock_shared();
  lock.unlock_shared();
  ASSERT_TRUE(lock.try_lock());
  EXPECT_FALSE(lock.try_lock_shared());
  EXPECT_FALSE(lock.try_lock());
  lock.unlock();
  EXPECT_TRUE(lock.try_lock_shared());
  lock.unlock_shared();
}

// A reader holds the lock, a writer waits for it, then a new reader arrives:
// the new reader must queue behind the writer.
TEST(RwLock, AWaitingWriterKeepsNewReadersOut) {
  RwLock lock;
  std::mutex order_mutex;
  std::vector<std::string> order;
  auto note = [&](const char* who) {
    std::lock_guard guard(order_mutex);
    order.emplace_back(who);
  };

  lock.lock_shared();  // the first reader
  std::thread writer([&] {
    lock.lock();
    note("writer");
    lock.unlock();
  });
  wait_until([&] { return lock.writers_waiting() == 1; });

  EXPECT_FALSE(lock.try_lock_shared());  // a new reader does not get in
  std::thread reader([&] {
    lock.lock_shared();
    note("reader");
    lock.unlock_shared();
  });
  wait_until([&] { return lock.readers_waiting() == 1; });

  note("first reader leaves");
  lock.unlock_shared();
  writer.join();
  reader.join();
  EXPECT_EQ(order, (std::vector<std::string>{"first reader leaves", "writer", "reader"}));
}

// Writers queued behind a writer all go before the readers that wait.
TEST(RwLock, QueuedWritersGoBeforeWaitingReaders) {
  RwLock lock;
  std::mutex order_mutex;
  std::vector<std::string> order;
  auto note = [&](const std::string& who) {
    std::lock_guard guard(order_mutex);
    order.push_back(who);
  };

  lock.lock();
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&] {
      lock.lock();
      note("writer");
      lock.unlock();
    });
  wait_until([&] { return lock.writers_waiting() == 2; });
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&] {
      lock.lock_shared();
      note("reader");
      lock.unlock_shared();
    });
  wait_until([&] { return lock.readers_waiting() == 3; });
  lock.unlock();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<std::string>{"writer", "writer", "reader", "reader", "reader"}));
}

// Readers admitted together: the last one to leave lets the writer in.
TEST(RwLock, WriterWaitsForEveryReader) {
  RwLock lock;
  lock.lock_shared();
  lock.lock_shared();
  bool written = false;
  std::thread writer([&] {
    lock.lock();
    written = true;
    lock.unlock();
  });
  wait_until([&] { return lock.writers_waiting() == 1; });
  lock.unlock_shared();
  EXPECT_EQ(lock.writers_waiting(), 1u);  // one reader still holds it
  lock.unlock_shared();
  writer.join();
  EXPECT_TRUE(written);
}

}  // namespace
