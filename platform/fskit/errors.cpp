/*
 * Builds errors in the POSIX and FSKit domains and reduces an error of either, or of another
 * domain, to one errno number.
 */
#include "fskit/errors.h"

#include <cerrno>
#include <string>

namespace fskit {

namespace {

constexpr std::string_view kUnrecognizedText = "the resource is not recognized";
constexpr std::string_view kOtherText = "file system error";

}  // namespace

foundation::Error errorForPOSIXError(int number) { return foundation::Error::posix(number); }

foundation::Error fskitError(int code) {
  // The code is kept as given; only the text falls back to a general one.
  return foundation::Error{std::string(kErrorDomain), code,
                           std::string(code == kErrorResourceUnrecognized ? kUnrecognizedText
                                                                          : kOtherText)};
}

int posixErrorCode(const foundation::Error& error) {
  // A POSIX code of zero or below falls through to EIO, so an error never turns into 0, which
  // would read as success.
  if (error.domain == foundation::kPOSIXErrorDomain && error.code > 0) return error.code;
  if (error.is(kErrorDomain, kErrorResourceUnrecognized)) return EINVAL;
  return EIO;
}

}  // namespace fskit
