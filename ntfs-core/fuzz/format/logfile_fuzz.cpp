// $LogFile restart pages: one page parsed alone, and the input split into the
// two pages whose state is judged.
#include <cstddef>
#include <cstdint>
#include <span>

#include "format/logfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ntfs_core::logfile;
  const std::span<const uint8_t> bytes(data, size);
  (void)parse_restart_page(bytes);
  const size_t half = size / 2;
  auto s = state(bytes.first(half), bytes.subspan(half));
  if (s && *s != LogState::Clean && *s != LogState::Empty && *s != LogState::InUse) __builtin_trap();
  return 0;
}
