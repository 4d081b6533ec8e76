// What a probe found on a resource.
#pragma once

#include <optional>
#include <string>

#include "fskit/entity_identifier.h"

namespace fskit {

// A default-built result equals notRecognized(): an empty name and no container identifier. The
// other three factories always set an identifier, so a caller should test containerID before using
// it. Equality compares the outcome, the name and the identifier together.
struct ProbeResult {
  enum class Result { notRecognized, recognized, usableButLimited, usable };

  Result result = Result::notRecognized;
  std::string name;
  std::optional<ContainerIdentifier> containerID;

  static ProbeResult notRecognized() { return {}; }
  static ProbeResult recognized(std::string name, ContainerIdentifier id) {
    return {Result::recognized, std::move(name), id};
  }
  static ProbeResult usableButLimited(std::string name, ContainerIdentifier id) {
    return {Result::usableButLimited, std::move(name), id};
  }
  static ProbeResult usable(std::string name, ContainerIdentifier id) {
    return {Result::usable, std::move(name), id};
  }

  friend bool operator==(const ProbeResult&, const ProbeResult&) = default;
};

}  // namespace fskit
