// Boot sector validation over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "format/boot.h"

// Traps when a sector that parses reports a zero cluster size or records under 256 bytes; rejected
// input passes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto s = ntfs_core::boot::BootSector::parse(std::span<const uint8_t>(data, size));
  if (s && (s->cluster_size == 0 || s->record_size < 256)) __builtin_trap();
  return 0;
}
