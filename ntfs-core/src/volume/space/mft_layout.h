// Where $MFT lives: all its extents' runs joined in VCN order, and its data
// size. A layout never changes once built; $MFT growth and reloads replace it
// whole, so a reader holding one sees runs and size that belong together.
#pragma once

#include <cstdint>
#include <memory>

#include "volume/read/stream.h"

namespace ntfs_core::volume {

struct MftLayout {
  RunList runs;
  uint64_t size = 0;  // bytes; the record count is size / record size
};

using SharedMftLayout = std::shared_ptr<const MftLayout>;

}  // namespace ntfs_core::volume
