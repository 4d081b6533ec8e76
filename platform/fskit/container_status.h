// The state of a file system's container, with an error for the states that
// carry one.
#pragma once

#include <optional>

#include "foundation/error.h"

namespace fskit {

struct ContainerStatus {
  enum class State { notReady, ready, blocked, active };

  State state = State::notReady;
  std::optional<foundation::Error> status;

  static ContainerStatus ready() { return {State::ready, std::nullopt}; }
  static ContainerStatus active() { return {State::active, std::nullopt}; }
  static ContainerStatus notReady(foundation::Error error) { return {State::notReady, std::move(error)}; }
  static ContainerStatus blocked(foundation::Error error) { return {State::blocked, std::move(error)}; }

  friend bool operator==(const ContainerStatus&, const ContainerStatus&) = default;
};

}  // namespace fskit
