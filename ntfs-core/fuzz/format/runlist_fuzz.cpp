// Mapping pairs decode/encode, and the non-resident header read and rebuilt
// from the same bytes taken as an attribute.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "format/attribute.h"
#include "format/runlist.h"

namespace {

using namespace ntfs_core;

void runlist_round_trip(std::span<const uint8_t> data) {
  auto runs = runlist::decode(data, 0);
  if (!runs) return;
  // Whatever decodes re-encodes, and the encoding decodes to the same runs.
  auto bytes = runlist::encode(*runs);
  if (!bytes) __builtin_trap();
  auto size = runlist::encoded_size(*runs);
  if (!size || *size != bytes->size()) __builtin_trap();
  auto again = runlist::decode(*bytes, 0);
  if (!again || *again != *runs) __builtin_trap();
}

void attribute_round_trip(std::span<const uint8_t> data) {
  auto a = attribute::parse_header(data, 0);
  if (!a) return;
  (void)a->data_size();
  if (auto v = a->resident_value()) {
    (void)a->resident_range();
    if (auto rebuilt = a->with_resident_value(*v)) {
      // The name may have lain past the value; then the copy has lost it.
      if (auto view = attribute::parse_header(*rebuilt, 0)) {
        auto value = view->resident_value();
        if (!value || value->size() != v->size()) __builtin_trap();
      }
    }
  }
  auto nr = a->non_resident();
  if (!nr) return;
  attribute::Sizes sizes{nr->allocated_size, nr->data_size, nr->initialized_size};
  auto rebuilt = a->with_runs(nr->runs, sizes);
  if (!rebuilt) __builtin_trap();
  auto view = attribute::parse_header(*rebuilt, 0);
  if (!view) return;  // a name that lay past the mapping pairs
  auto back = view->non_resident();
  if (!back || back->runs != nr->runs || back->data_size != nr->data_size ||
      back->compressed_size.has_value() != nr->compressed_size.has_value())
    __builtin_trap();
  (void)a->to_non_resident(nr->runs, sizes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  runlist_round_trip(in);
  attribute_round_trip(in);
  return 0;
}
