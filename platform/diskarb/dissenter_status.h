// The dissenter status DiskArbitration reports for a failed unmount of the
// platform, so that callers choose their texts by status and never show the
// unmount tool's own words.
#pragma once

#include "diskarb/da_types.h"
#include "foundation/error.h"

namespace diskarb {

// EBUSY: kDAReturnBusy (the volume is in use); EPERM, EACCES:
// kDAReturnNotPermitted; ENOENT, EINVAL (nothing mounted there):
// kDAReturnNotMounted; anything else kDAReturnError.
DAReturn dissenterStatusOfUnmountFailure(const foundation::Error& failure);

}  // namespace diskarb
