// A platform error: a domain, a code within that domain and a readable
// description. Operations that can fail return Result<T>.
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace foundation {

inline constexpr std::string_view kPOSIXErrorDomain = "NSPOSIXErrorDomain";
inline constexpr std::string_view kCocoaErrorDomain = "NSCocoaErrorDomain";

// Codes of the Cocoa domain that the file operations and the JSON coders
// report.
enum CocoaErrorCode : int {
  kFileNoSuchFile = 4,
  kFileReadUnknown = 256,
  kFileReadNoPermission = 257,
  kFileReadNoSuchFile = 260,
  kFileWriteUnknown = 512,
  kFileWriteNoPermission = 513,
  kFileWriteOutOfSpace = 640,
  kCoderReadCorrupt = 4864,
  kCoderInvalidValue = 4866,
};

struct Error {
  std::string domain;
  int code = 0;
  std::string description;

  // An error of the POSIX domain whose description is the system's text for
  // the number.
  static Error posix(int number);
  // The Cocoa file error for a failed read or write with the given errno.
  static Error fileRead(int number);
  static Error fileWrite(int number);

  bool is(std::string_view inDomain, int withCode) const {
    return domain == inDomain && code == withCode;
  }
  // The error a whole-file read reports for a path that does not exist.
  bool isFileReadNoSuchFile() const { return is(kCocoaErrorDomain, kFileReadNoSuchFile); }
  const std::string& localizedDescription() const { return description; }

  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> failure(Error error) { return tl::unexpected<Error>(std::move(error)); }

}  // namespace foundation
