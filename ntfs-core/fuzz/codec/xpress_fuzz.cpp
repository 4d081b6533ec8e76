// Input: the output length - 1 (u16, little-endian), then an XPRESS chunk.
#include <cstdint>
#include <vector>

#include "codec/xpress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // Exactly sized, so that ASan sees any write past the end.
  std::vector<uint8_t> out(size_t(data[0] | (data[1] << 8)) + 1);
  (void)ntfs_core::xpress::decompress({data + 2, size - 2}, out);
  return 0;
}
