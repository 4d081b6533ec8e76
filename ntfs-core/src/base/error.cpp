/*
 * Renders an Error as text and compares errors by value, reading messages through message() so
 * that a null one counts as "".
 */
#include "base/error.h"

#include <cstring>

namespace ntfs_core {

const char* kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotNtfs: return "NotNtfs";
    case ErrorKind::Corrupt: return "Corrupt";
    case ErrorKind::Unsupported: return "Unsupported";
    case ErrorKind::Device: return "Device";
    case ErrorKind::NotFound: return "NotFound";
    case ErrorKind::Exists: return "Exists";
    case ErrorKind::InvalidName: return "InvalidName";
    case ErrorKind::NotEmpty: return "NotEmpty";
    case ErrorKind::NoSpace: return "NoSpace";
    case ErrorKind::ReadOnly: return "ReadOnly";
    case ErrorKind::NotSafeToWrite: return "NotSafeToWrite";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "Unknown";
}

std::string Error::text() const {
  std::string out = kind_name(kind_);
  switch (kind_) {
    case ErrorKind::Corrupt:
    case ErrorKind::Unsupported:
    case ErrorKind::NotSafeToWrite:
      // The message goes in unescaped: corrupt("LZX data") gives Corrupt("LZX data"), while
      // device(5) gives Device(5) below.
      out += "(\"";
      out += message();
      out += "\")";
      break;
    case ErrorKind::Device:
      out += '(';
      out += std::to_string(number_);
      out += ')';
      break;
    default:
      break;
  }
  return out;
}

// Compares message contents, not pointers; `message` must not be null, so pass "" for kinds
// without one.
bool Error::is(ErrorKind kind, const char* message) const {
  return kind_ == kind && std::strcmp(this->message(), message) == 0;
}

bool operator==(const Error& a, const Error& b) {
  return a.kind_ == b.kind_ && a.number_ == b.number_ &&
         std::strcmp(a.message(), b.message()) == 0;
}

}  // namespace ntfs_core
