// Makes an FSKit request and waits for its reply: the host's worker threads
// (and its start-up) block while the module's task runs the request.
//
// The module runs each request as a task on the default global queue. While
// its reply is outstanding the waiting thread runs such tasks itself, as a
// worker of that queue would, and its request wakes no worker: the task
// needs no hand-over to a worker and back (two thread switches, most of a
// small request's cost on a busy machine).
#pragma once

#include <chrono>
#include <future>
#include <memory>

#include "dispatch/queue.h"
#include "fskit/reply.h"

namespace fusehost {

template <class T, class Call>
typename fskit::Reply<T>::Result awaitReply(const char* request, Call call) {
  using Result = typename fskit::Reply<T>::Result;
  auto promise = std::make_shared<std::promise<Result>>();
  auto future = promise->get_future();
  {
    dispatch::Queue::CallerRuns self;
    call(fskit::Reply<T>(request, [promise](Result result) { promise->set_value(std::move(result)); }));
  }
  const auto tasks = dispatch::Queue::global(dispatch::Qos::defaultQos);
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready && tasks.runPendingBlock()) {
  }
  return future.get();
}

}  // namespace fusehost
