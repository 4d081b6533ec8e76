// $ATTRIBUTE_LIST parsing; every parsed entry rebuilds to one that parses back
// the same.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "format/attribute_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ntfs_core::attribute;
  auto entries = parse_attribute_list({data, size});
  if (!entries) return 0;
  if (entries->size() > size / kEntryHeaderSize) __builtin_trap();  // entries are at least 26 bytes
  std::vector<uint8_t> rebuilt;
  for (const ListEntry& e : *entries) {
    auto b = build_list_entry(e.type_code, e.name, e.start_vcn, e.reference, e.id);
    rebuilt.insert(rebuilt.end(), b.begin(), b.end());
  }
  auto again = parse_attribute_list(rebuilt);
  if (!again || again->size() != entries->size()) __builtin_trap();
  for (size_t i = 0; i < entries->size(); ++i) {
    const ListEntry& a = (*entries)[i];
    const ListEntry& b = (*again)[i];
    if (a.name != b.name || a.start_vcn != b.start_vcn || a.reference != b.reference ||
        a.type_code != b.type_code || a.id != b.id)
      __builtin_trap();
  }
  return 0;
}
