// FILE record parsing, attribute iteration, lookup and re-protection.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "format/record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using ntfs_core::record::FileRecord;
  auto rec = FileRecord::parse(std::vector<uint8_t>(data, data + size), 0);
  if (!rec) return 0;
  auto it = rec->attributes();
  size_t n = 0;
  while (auto a = it.next()) {
    if (*a) {
      (void)(*a)->name();
      (void)(*a)->name_is("$I30");
    }
    if (++n > 4096) __builtin_trap();  // attributes are at least 24 bytes: bounded
  }
  (void)rec->find(0x80, "");
  auto disk = rec->to_disk();
  if (disk) {
    auto again = FileRecord::parse(std::move(*disk), 0);
    if (!again) __builtin_trap();  // a parsed record re-protects and parses again
  }
  return 0;
}
