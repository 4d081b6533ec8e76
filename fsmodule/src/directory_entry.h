// One element of a directory listing as the engine reports it.
#pragma once

#include <cstdint>
#include <string>

#include "ntfs_ffi.h"

namespace fsmodule {

struct DirectoryEntry {
  std::string name;  // UTF-8, invalid sequences replaced
  NtfsStat stat;
};

struct StreamEntry {
  std::string name;
  uint64_t size = 0;
};

}  // namespace fsmodule
