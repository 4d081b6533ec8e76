// Result codes and the per-thread last-error text of the C interface.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace ntfs_ffi {

// -1: a null handle or required pointer, or another argument fault. Never a
// code of an engine error.
inline constexpr int32_t kArgumentFault = -1;

// The code of an engine error's kind.
int32_t error_code(const ntfs_core::Error& error);

// The calling thread's text of its last engine failure; empty until one.
extern thread_local std::string LAST_ERROR;

// Replaces the calling thread's text with the error's.
void set_last_error(const ntfs_core::Error& error);

// Sets the text and yields the code: the end of every failed engine body.
int32_t failure(const ntfs_core::Error& error);

}  // namespace ntfs_ffi
