// Reparse data: link parsing, POSIX target mapping and the system-compression
// descriptor over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "format/reparse.h"
#include "format/system_compression.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ntfs_core::reparse;
  const std::span<const uint8_t> bytes(data, size);
  if (auto p = ReparsePoint::parse(bytes); p && p->link()) {
    const Link& link = *p->link();
    if (link.target.empty()) __builtin_trap();
    // Each depth is tried with the flag false and true; only the false result is checked for
    // emptiness, and a refused mapping passes.
    for (size_t depth : {0, 3}) {
      auto absolute = posix_target(link.target, false, depth);
      if (absolute && absolute->empty()) __builtin_trap();
      (void)posix_target(link.target, true, depth);
    }
  }
  // The result nests two layers that may be empty; both must hold a value before the double
  // dereference.
  if (auto a = wof_algorithm(bytes); a && *a) (void)wof_chunk_size(**a);
  return 0;
}
