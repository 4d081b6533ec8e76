// Every FSKit request with a reply handler keeps a copy of the handler,
// starts one asynchronous task of default priority and returns at once; the
// task runs the body and replies exactly once with its result or its error.
#pragma once

#include <utility>

#include "dispatch/queue.h"
#include "fskit/reply.h"

namespace fsmodule {

// `body` returns the reply's Result.
template <class T, class Body>
void runRequest(fskit::Reply<T> reply, Body body) {
  dispatch::Queue::global(dispatch::Qos::defaultQos)
      .async([reply = std::move(reply), body = std::move(body)]() mutable { reply(body()); });
}

}  // namespace fsmodule
