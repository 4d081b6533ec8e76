// The engine's single error kind and its text rendering.
//
// The rendered text is part of the engine's interface: the C interface stores
// it as the per-thread last-error text and the file-system module matches
// phrases in it, so names and messages are reproduced byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace ntfs_core {

// Order and numeric values are fixed: the C interface's result-code table
// indexes them.
enum class ErrorKind : uint8_t {
  NotNtfs = 0,
  Corrupt = 1,
  Unsupported = 2,
  Device = 3,
  NotFound = 4,
  Exists = 5,
  InvalidName = 6,
  NotEmpty = 7,
  NoSpace = 8,
  ReadOnly = 9,
  NotSafeToWrite = 10,
};

const char* kind_name(ErrorKind kind);

// A small value: a kind plus at most one payload. Messages are static strings
// of the program (never built at run time).
class Error {
 public:
  static Error not_ntfs() { return Error(ErrorKind::NotNtfs); }
  static Error corrupt(const char* message) { return Error(ErrorKind::Corrupt, message); }
  static Error unsupported(const char* message) { return Error(ErrorKind::Unsupported, message); }
  static Error device(int32_t number) { return Error(ErrorKind::Device, nullptr, number); }
  static Error not_found() { return Error(ErrorKind::NotFound); }
  static Error exists() { return Error(ErrorKind::Exists); }
  static Error invalid_name() { return Error(ErrorKind::InvalidName); }
  static Error not_empty() { return Error(ErrorKind::NotEmpty); }
  static Error no_space() { return Error(ErrorKind::NoSpace); }
  static Error read_only() { return Error(ErrorKind::ReadOnly); }
  static Error not_safe_to_write(const char* message) {
    return Error(ErrorKind::NotSafeToWrite, message);
  }
  // A failed device write, flush or journal write: 30 (EROFS) is ReadOnly,
  // anything else Device with its number.
  static Error from_write_errno(int32_t number) {
    return number == kErrnoReadOnly ? read_only() : device(number);
  }

  ErrorKind kind() const { return kind_; }
  // The fixed message of Corrupt, Unsupported and NotSafeToWrite; "" otherwise.
  const char* message() const { return message_ != nullptr ? message_ : ""; }
  // The error number of Device; 0 otherwise.
  int32_t number() const { return number_; }

  // Kind name, then "(\"message\")" or "(number)" where the kind has a payload.
  std::string text() const;

  bool is(ErrorKind kind, const char* message) const;

  friend bool operator==(const Error& a, const Error& b);

  static constexpr int32_t kErrnoIo = 5;         // EIO: short or failed transfer
  static constexpr int32_t kErrnoReadOnly = 30;  // EROFS

 private:
  explicit Error(ErrorKind kind, const char* message = nullptr, int32_t number = 0)
      : kind_(kind), message_(message), number_(number) {}

  ErrorKind kind_;
  const char* message_;
  int32_t number_;
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline tl::unexpected<Error> corrupt(const char* message) { return fail(Error::corrupt(message)); }
inline tl::unexpected<Error> unsupported(const char* message) {
  return fail(Error::unsupported(message));
}

}  // namespace ntfs_core

// Propagates the error of a Result-returning expression, else yields its value.
// (A statement expression: supported by both g++ and clang.)
#define NTFS_TRY(expr)                                                \
  ({                                                                  \
    auto&& ntfs_try_result_ = (expr);                                 \
    if (!ntfs_try_result_) return ::tl::unexpected(ntfs_try_result_.error()); \
    std::move(*ntfs_try_result_);                                     \
  })

// Propagates the error of a Status-returning expression.
#define NTFS_TRY_STATUS(expr)                                         \
  do {                                                                \
    auto&& ntfs_try_status_ = (expr);                                 \
    if (!ntfs_try_status_) return ::tl::unexpected(ntfs_try_status_.error()); \
  } while (0)
