// Makes an FSKit request and waits for its reply: the host's worker threads
// (and its start-up) block while the module's task runs the request.
//
// The module runs each request as a task on the default global queue. While
// its reply is outstanding the waiting thread runs such tasks itself, as a
// worker of that queue would, and its request wakes no worker: the task
// needs no hand-over to a worker and back (two thread switches, most of a
// small request's cost on a busy machine). The reply lands in the waiting
// thread's own frame; it sleeps only when another thread runs the task.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

#include "dispatch/queue.h"
#include "fskit/reply.h"

namespace fusehost {

template <class T, class Call>
typename fskit::Reply<T>::Result awaitReply(const char* request, Call call) {
  using Result = typename fskit::Reply<T>::Result;
  // The handler touches the waiter only under its lock, and the waiter leaves
  // only under that lock once the result is there.
  struct Waiter {
    std::mutex mutex;
    std::condition_variable replied;
    std::optional<Result> result;
  } waiter;
  {
    dispatch::Queue::CallerRuns self;
    call(fskit::Reply<T>(request, [&waiter](Result result) {
      std::lock_guard lock(waiter.mutex);
      waiter.result.emplace(std::move(result));
      waiter.replied.notify_one();
    }));
  }
  const auto tasks = dispatch::Queue::global(dispatch::Qos::defaultQos);
  std::unique_lock lock(waiter.mutex);
  while (!waiter.result) {
    lock.unlock();
    const bool ran = tasks.runPendingBlock();
    lock.lock();
    // Nothing left to run here: the task runs elsewhere.
    if (!ran) waiter.replied.wait(lock, [&] { return waiter.result.has_value(); });
  }
  return std::move(*waiter.result);
}

}  // namespace fusehost
