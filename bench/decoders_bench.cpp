// Decodes the committed codec vectors repeatedly and prints the output rate of
// each decoder, next to wimlib's own decompressors on the same chunks.
//
//   decoders_bench [seconds per measurement, default 0.5] [group filter]
//
// Each figure is the best of five measurements, ours and wimlib's taken in
// turn, so that a busy machine disturbs them alike.
#include <wimlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <algorithm>
#include <vector>

#include "codec_vectors.h"
#include "codec/lznt1.h"
#include "codec/lzx.h"
#include "codec/xpress.h"

using ntfs_test::CodecVector;

namespace {

double seconds_per_run = 0.5;
constexpr int kMeasurements = 5;

// Output megabytes (10^6 bytes) per second of `decode` over all `vectors`,
// repeated for at least `seconds_per_run`. `decode` returns false on failure.
double rate(const std::vector<const CodecVector*>& vectors,
            const std::function<bool(const CodecVector&, std::vector<uint8_t>&)>& decode) {
  std::vector<std::vector<uint8_t>> outs;
  for (const CodecVector* v : vectors) outs.emplace_back(v->out_size);
  // Check once, then time.
  for (size_t i = 0; i < vectors.size(); ++i) {
    if (!decode(*vectors[i], outs[i]) || outs[i] != vectors[i]->expected) {
      std::fprintf(stderr, "decode mismatch: %s\n", vectors[i]->name().c_str());
      std::exit(1);
    }
  }
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  double bytes = 0;
  double elapsed = 0;
  do {
    for (size_t i = 0; i < vectors.size(); ++i) {
      decode(*vectors[i], outs[i]);
      bytes += double(vectors[i]->out_size);
    }
    elapsed = std::chrono::duration<double>(clock::now() - start).count();
  } while (elapsed < seconds_per_run / kMeasurements);
  return bytes / elapsed / 1e6;
}

using Decode = std::function<bool(const CodecVector&, std::vector<uint8_t>&)>;

// Best rates of `a` and `b` (b may be empty), measured alternately.
std::pair<double, double> best_rates(const std::vector<const CodecVector*>& vectors, const Decode& a, const Decode& b) {
  double best_a = 0, best_b = 0;
  for (int i = 0; i < kMeasurements; ++i) {
    best_a = std::max(best_a, rate(vectors, a));
    if (b) best_b = std::max(best_b, rate(vectors, b));
  }
  return {best_a, best_b};
}

struct Wimlib {
  std::map<std::pair<int, size_t>, wimlib_decompressor*> cache;
  wimlib_decompressor* get(wimlib_compression_type type, size_t size) {
    auto& d = cache[{int(type), size}];
    if (d == nullptr && wimlib_create_decompressor(type, size, &d) != 0) {
      std::fprintf(stderr, "cannot create a wimlib decompressor\n");
      std::exit(1);
    }
    return d;
  }
  ~Wimlib() {
    for (auto& [key, d] : cache) wimlib_free_decompressor(d);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) seconds_per_run = std::atof(argv[1]);
  const std::string filter = argc > 2 ? argv[2] : "";
  const auto all = ntfs_test::load_codec_vectors(std::string(NTFS_TESTDATA_SOURCE) + "/codec-vectors");
  if (all.empty()) {
    std::fprintf(stderr, "no vectors found\n");
    return 1;
  }
  Wimlib wim;

  // Groups: codec and output size, then each source on its own.
  std::map<std::string, std::vector<const CodecVector*>> groups;
  for (const CodecVector& v : all) {
    const std::string base = v.codec + " " + std::to_string(v.out_size / 1024) + "K";
    groups[base + " all"].push_back(&v);
    groups[base + " " + v.source].push_back(&v);
  }

  std::printf("%-24s %8s %10s %10s %7s\n", "vectors", "chunks", "ours MB/s", "wimlib", "ratio");
  for (const auto& [name, vectors] : groups) {
    if (name.find(filter) == std::string::npos) continue;
    const std::string codec = vectors.front()->codec;
    double ours = 0;
    double theirs = 0;
    if (codec == "lznt1") {
      std::tie(ours, theirs) = best_rates(vectors, [](const CodecVector& v, std::vector<uint8_t>& out) {
        std::fill(out.begin(), out.end(), 0);  // the caller's zero fill is part of the cost
        return ntfs_core::lznt1::decompress(v.input, out).has_value();
      }, {});
    } else {
      const bool lzx = codec == "lzx";
      const auto type = lzx ? WIMLIB_COMPRESSION_TYPE_LZX : WIMLIB_COMPRESSION_TYPE_XPRESS;
      std::tie(ours, theirs) = best_rates(
          vectors,
          [lzx](const CodecVector& v, std::vector<uint8_t>& out) {
            return lzx ? ntfs_core::lzx::decompress(v.input, out).has_value()
                       : ntfs_core::xpress::decompress(v.input, out).has_value();
          },
          [&wim, type](const CodecVector& v, std::vector<uint8_t>& out) {
            return wimlib_decompress(v.input.data(), v.input.size(), out.data(), out.size(),
                                     wim.get(type, v.out_size)) == 0;
          });
    }
    if (theirs > 0) {
      std::printf("%-24s %8zu %10.0f %10.0f %7.2f\n", name.c_str(), vectors.size(), ours, theirs, ours / theirs);
    } else {
      std::printf("%-24s %8zu %10.0f %10s %7s\n", name.c_str(), vectors.size(), ours, "-", "-");
    }
  }
  return 0;
}
