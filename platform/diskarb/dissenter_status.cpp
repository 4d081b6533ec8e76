/*
 * Maps the errno of a failed unmount to a status; the domain is tested first, since another
 * domain's code may equal EBUSY by chance.
 */
#include "diskarb/dissenter_status.h"

#include <cerrno>

namespace diskarb {

DAReturn dissenterStatusOfUnmountFailure(const foundation::Error& failure) {
  if (failure.domain != foundation::kPOSIXErrorDomain) return kDAReturnError;
  switch (failure.code) {
    case EBUSY: return kDAReturnBusy;
    case EPERM:
    case EACCES: return kDAReturnNotPermitted;
    case ENOENT:
    case EINVAL: return kDAReturnNotMounted;
    default: return kDAReturnError;
  }
}

}  // namespace diskarb
