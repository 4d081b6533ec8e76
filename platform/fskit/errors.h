// Platform errors as FSKit hands them on: POSIX numbers become errors of the
// POSIX domain; FSKit's own errors have their domain. A host that speaks POSIX
// turns each back into a number.
#pragma once

#include <cerrno>

#include "foundation/error.h"

namespace fskit {

inline constexpr std::string_view kErrorDomain = "FSKitErrorDomain";
// The resource holds no file system the module can use.
inline constexpr int kErrorResourceUnrecognized = 4501;
// A directory cookie that no longer names a place in the listing: the caller
// starts the enumeration again.
inline constexpr int kErrorInvalidDirectoryCookie = 4506;

// "No such extended attribute": ENOATTR where the system names it, else its
// twin ENODATA. Requests use the system's errno names, never fixed numbers.
#ifdef ENOATTR
inline constexpr int kENOATTR = ENOATTR;
#else
inline constexpr int kENOATTR = ENODATA;
#endif

foundation::Error errorForPOSIXError(int number);
foundation::Error fskitError(int code);

// The POSIX number of an error: its own in the POSIX domain, EINVAL for an
// unrecognised resource (as mount reports a wrong file-system type), EIO for
// anything else.
int posixErrorCode(const foundation::Error& error);

}  // namespace fskit
