// What statfs reports about the file system that holds a path, in the shape
// the application reads it.
#pragma once

#include <cstdint>

namespace mounts {

// f_flags bit: mounted read-only.
inline constexpr uint32_t MNT_RDONLY = 0x1;

struct Statfs {
  uint32_t f_bsize = 0;   // fundamental block size
  uint64_t f_blocks = 0;  // blocks in the file system
  uint64_t f_bfree = 0;   // free blocks
  uint64_t f_bavail = 0;  // free blocks available to an unprivileged user
  uint32_t f_flags = 0;
  // The type name, NUL-padded; a name of 16 bytes has no NUL.
  char f_fstypename[16] = {};
};

}  // namespace mounts
