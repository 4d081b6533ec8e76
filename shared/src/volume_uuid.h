// The UUID that names a volume to FSKit, keys its settings and names its status
// file: the eight ASCII bytes "VRNONTFS" and then the volume's 64-bit NTFS
// serial number, most significant byte first.
#pragma once

#include <cstdint>

#include "foundation/uuid.h"

namespace shared {

foundation::UUID volumeUUID(uint64_t serial);

}  // namespace shared
