// The committed decoder vectors of testdata/codec-vectors (made by
// make_vectors.py from wimlib's compressors and ntfs-3g's LZNT1 files).
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace ntfs_test {

struct CodecVector {
  std::string codec;  // "lznt1", "xpress" or "lzx"
  unsigned level = 0;
  std::string source;
  std::vector<uint8_t> input;
  // Output buffer length, and what it must hold: the plaintext followed by
  // zeros (LZNT1 units at the end of a file).
  size_t out_size = 0;
  std::vector<uint8_t> expected;
  size_t plain_length = 0;

  std::string name() const {
    return codec + "/" + std::to_string(level) + "/" + source + "/" + std::to_string(out_size);
  }
};

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), {});
}

// Every vector of `codec` (all when empty), from the directory `dir`.
inline std::vector<CodecVector> load_codec_vectors(const std::string& dir, const std::string& codec = "") {
  const std::vector<uint8_t> blob = read_file(dir + "/vectors.bin");
  std::map<std::string, std::vector<uint8_t>> sources;
  std::ifstream manifest(dir + "/vectors.tsv");
  std::vector<CodecVector> out;
  std::string line;
  while (std::getline(manifest, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream row(line);
    CodecVector v;
    size_t offset = 0, blob_offset = 0, blob_size = 0;
    row >> v.codec >> v.level >> v.out_size >> v.source >> offset >> v.plain_length >> blob_offset >> blob_size;
    if (!row || (!codec.empty() && v.codec != codec)) continue;
    if (!sources.count(v.source)) sources[v.source] = read_file(dir + "/sources/" + v.source + ".bin");
    const std::vector<uint8_t>& src = sources[v.source];
    if (blob_offset + blob_size > blob.size() || offset + v.plain_length > src.size() ||
        v.plain_length > v.out_size) {
      continue;  // a damaged manifest shows up as missing vectors
    }
    v.input.assign(blob.begin() + long(blob_offset), blob.begin() + long(blob_offset + blob_size));
    v.expected.assign(v.out_size, 0);
    std::copy_n(src.begin() + long(offset), v.plain_length, v.expected.begin());
    out.push_back(std::move(v));
  }
  return out;
}

#ifdef NTFS_TESTDATA_SOURCE
inline std::vector<CodecVector> committed_vectors(const std::string& codec) {
  return load_codec_vectors(std::string(NTFS_TESTDATA_SOURCE) + "/codec-vectors", codec);
}
#endif

}  // namespace ntfs_test
