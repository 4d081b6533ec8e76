// Input: the output length - 1 (u16, little-endian), then an LZNT1 stream.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codec/lznt1.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // Exactly sized, so that ASan sees any write past the end.
  std::vector<uint8_t> out(size_t(data[0] | (data[1] << 8)) + 1);
  const auto reached = ntfs_core::lznt1::decompress({data + 2, size - 2}, out);
  if (reached && *reached > out.size()) std::abort();
  return 0;
}
