// What the settings allow for one volume at a given time.
#pragma once

#include "foundation/date.h"
#include "foundation/uuid.h"
#include "write_settings.h"

namespace shared {

// True when writing is allowed for all volumes, or for this one always, or
// by a grant that ends after `now` (a grant ending exactly at `now` is over).
bool isWriteGranted(const foundation::UUID& uuid, foundation::Date now,
                    const WriteSettings& settings);

// True when this volume's repair request ends after `now`.
bool isRepairRequested(const foundation::UUID& uuid, foundation::Date now,
                       const WriteSettings& settings);

}  // namespace shared
