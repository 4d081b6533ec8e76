// Decodes arbitrary bytes as each shared record. A document that decodes must
// encode again and decode back to the same record.
#include <cstdlib>

#include "json_forms.h"

namespace {

template <class Record>
void check(std::span<const uint8_t> bytes) {
  auto record = shared::decodeJson<Record>(bytes);
  if (!record) return;
  auto text = shared::encodeJson(*record);
  if (!text) std::abort();
  auto again = shared::decodeJson<Record>(
      std::span(reinterpret_cast<const uint8_t*>(text->data()), text->size()));
  if (!again || !(*again == *record)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  check<shared::WriteSettings>(bytes);
  check<shared::VolumeStatus>(bytes);
  return 0;
}
