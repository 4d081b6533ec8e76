/*
 * Builds errors from errno values, taking the text from the system and mapping file failures to
 * Cocoa codes. A POSIX error keeps the number as its code; in a Cocoa error it survives only
 * through the text.
 */
#include "foundation/error.h"

#include <cerrno>
#include <cstring>

namespace foundation {

namespace {

std::string systemText(int number) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in buffer.
  return ::strerror_r(number, buffer, sizeof buffer);
}

Error cocoa(int code, int number) {
  return Error{std::string(kCocoaErrorDomain), code, systemText(number)};
}

}  // namespace

Error Error::posix(int number) {
  return Error{std::string(kPOSIXErrorDomain), number, systemText(number)};
}

Error Error::fileRead(int number) {
  switch (number) {
    case ENOENT: return cocoa(kFileReadNoSuchFile, number);
    case EACCES:
    case EPERM: return cocoa(kFileReadNoPermission, number);
    default: return cocoa(kFileReadUnknown, number);
  }
}

Error Error::fileWrite(int number) {
  switch (number) {
    // ENOENT maps to kFileNoSuchFile (4) here but to kFileReadNoSuchFile (260) for a read, so
    // isFileReadNoSuchFile is false for a failed write.
    case ENOENT: return cocoa(kFileNoSuchFile, number);
    case EACCES:
    case EPERM: return cocoa(kFileWriteNoPermission, number);
    case ENOSPC:
    case EDQUOT: return cocoa(kFileWriteOutOfSpace, number);
    default: return cocoa(kFileWriteUnknown, number);
  }
}

}  // namespace foundation
