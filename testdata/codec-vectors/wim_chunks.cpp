// Compresses a file chunk by chunk with wimlib's XPRESS or LZX compressor, the
// way Windows system compression stores a file: every chunk on its own, a chunk
// that does not shrink kept raw (and left out here, since no decoder sees it).
//
//   wim_chunks xpress|lzx CHUNK LEVEL SOURCE-NAME SOURCE-PATH BLOB
//
// Appends each compressed chunk to BLOB and prints one manifest row per chunk:
//   codec level out_size source offset length blob_offset blob_size
#include <wimlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s xpress|lzx CHUNK LEVEL SOURCE-NAME SOURCE-PATH BLOB\n", argv[0]);
    return 2;
  }
  const std::string codec = argv[1];
  const size_t chunk = std::strtoul(argv[2], nullptr, 10);
  const unsigned level = unsigned(std::strtoul(argv[3], nullptr, 10));
  const char* name = argv[4];
  std::ifstream src(argv[5], std::ios::binary);
  const std::vector<char> data((std::istreambuf_iterator<char>(src)), {});
  std::ofstream blob(argv[6], std::ios::binary | std::ios::app);
  long long blob_offset = blob.tellp();

  const auto type = codec == "lzx" ? WIMLIB_COMPRESSION_TYPE_LZX : WIMLIB_COMPRESSION_TYPE_XPRESS;
  wimlib_compressor* c = nullptr;
  if (wimlib_create_compressor(type, chunk, level, &c) != 0) {
    std::fprintf(stderr, "cannot create the %s compressor\n", codec.c_str());
    return 1;
  }
  std::vector<char> out(chunk);
  for (size_t off = 0; off < data.size(); off += chunk) {
    const size_t n = std::min(chunk, data.size() - off);
    const size_t m = wimlib_compress(data.data() + off, n, out.data(), n - 1, c);
    if (m == 0) continue;  // stored raw
    blob.write(out.data(), std::streamsize(m));
    std::printf("%s\t%u\t%zu\t%s\t%zu\t%zu\t%lld\t%zu\n", codec.c_str(), level, n, name, off, n,
                blob_offset, m);
    blob_offset += (long long)m;
  }
  wimlib_free_compressor(c);
  return 0;
}
