// FILE record parsing, attribute iteration, lookup and re-protection: of the
// input as it is, and of its first KiB as a record with a valid update
// sequence, so that fuzzing reaches the attributes without first having to
// forge the fix-ups.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/bytes.h"
#include "format/record.h"
#include "format/update_sequence.h"

namespace {

using ntfs_core::record::FileRecord;

constexpr size_t kForgedSize = 1024;

void exercise(std::vector<uint8_t> buffer) {
  // Asked for by its own number field, so that records of any number reach
  // their attributes (the number check itself is one comparison).
  const uint64_t number = buffer.size() >= 48 ? ntfs_core::bytes::load_u32(buffer.data() + 44) : 0;
  auto rec = FileRecord::parse(std::move(buffer), number);
  if (!rec) return;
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
    auto again = FileRecord::parse(std::move(*disk), number);
    if (!again) __builtin_trap();  // a parsed record re-protects and parses again
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  exercise(std::vector<uint8_t>(data, data + size));

  std::vector<uint8_t> forged(kForgedSize, 0);
  std::memcpy(forged.data(), data, std::min(size, kForgedSize));
  std::memcpy(forged.data(), "FILE", 4);
  ntfs_core::bytes::store_u16(forged.data() + ntfs_core::record::kArrayOffsetField,
                              ntfs_core::record::kBuiltArrayOffset);
  ntfs_core::bytes::store_u16(forged.data() + ntfs_core::record::kArrayCountField,
                              kForgedSize / ntfs_core::record::kSectorSize + 1);
  if (ntfs_core::record::protect_with(forged, 0)) exercise(std::move(forged));
  return 0;
}
