// $ATTRIBUTE_LIST parsing; every parsed entry rebuilds to one that parses back
// the same, and a parse that keeps only some entries fails where the whole
// parse fails and otherwise returns exactly those entries.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "format/attribute_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ntfs_core::attribute;
  auto entries = parse_attribute_list({data, size});
  constexpr ListEntryFilter keep = [](uint32_t type, size_t units) { return (type + units) % 3 == 0; };
  auto kept = parse_attribute_list({data, size}, keep);
  if (kept.has_value() != entries.has_value()) __builtin_trap();
  if (!entries) return 0;
  size_t k = 0;
  for (const ListEntry& e : *entries) {
    if (!keep(e.type_code, e.name.size())) continue;
    if (k >= kept->size()) __builtin_trap();
    const ListEntry& c = (*kept)[k++];
    if (c.name != e.name || c.start_vcn != e.start_vcn || c.reference != e.reference ||
        c.type_code != e.type_code || c.id != e.id)
      __builtin_trap();
  }
  if (k != kept->size()) __builtin_trap();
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
