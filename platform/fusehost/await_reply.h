// Makes an FSKit request and waits for its reply: the host's worker threads
// (and its start-up) block while the module's task runs the request.
#pragma once

#include <future>
#include <memory>

#include "fskit/reply.h"

namespace fusehost {

template <class T, class Call>
typename fskit::Reply<T>::Result awaitReply(const char* request, Call call) {
  using Result = typename fskit::Reply<T>::Result;
  auto promise = std::make_shared<std::promise<Result>>();
  auto future = promise->get_future();
  call(fskit::Reply<T>(request, [promise](Result result) { promise->set_value(std::move(result)); }));
  return future.get();
}

}  // namespace fusehost
