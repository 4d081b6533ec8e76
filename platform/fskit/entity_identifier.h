// The identifiers FSKit keys containers and volumes by: a UUID each.
#pragma once

#include "foundation/uuid.h"

namespace fskit {

struct ContainerIdentifier {
  foundation::UUID uuid;
  friend bool operator==(const ContainerIdentifier&, const ContainerIdentifier&) = default;
};

struct VolumeIdentifier {
  foundation::UUID uuid;
  friend bool operator==(const VolumeIdentifier&, const VolumeIdentifier&) = default;
};

}  // namespace fskit
