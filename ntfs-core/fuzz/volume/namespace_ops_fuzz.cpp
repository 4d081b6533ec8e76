// A sequence of namespace operations decoded from the input (create, remove,
// rename, set_times, file writes and sizes, named streams; the same mix and
// model as the namespace exerciser) over a small in-memory volume made by
// mkntfs, with commits in between. Every outcome must be the one the model
// predicts, and the volume must read as the model at the end; any difference
// is a crash. Each input opens the volume afresh over a copy-on-write device
// above the prepared image.
//
// Input: each choice takes the next two bytes as a number below its range.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "../../tests/support/namespace_model.h"
#include "../support/cow_device.h"
#include "../support/prepared_image.h"
#include "volume/volume.h"

namespace {

using ntfs_core::volume::Volume;

constexpr size_t kMaxOperations = 24;
constexpr uint64_t kVolumeBytes = 2 << 20;

// Kept between inputs, never changed by one: a 2 MiB volume of 512-byte
// clusters made once by mkntfs, after one clean session, and its model.
struct Prepared {
  std::vector<uint8_t> image;
  ntfs_test::NamespaceModel model;
};

const Prepared& prepared() {
  static const Prepared p = [] {
    Prepared out;
    out.image = fuzz_support::after_clean_session(fuzz_support::mkntfs_image(kVolumeBytes, 512), false);
    ntfs_test::MemoryDevice device(out.image);
    auto v = Volume::open(device);
    if (!v || !out.model.load(**v)) fuzz_support::die("model of the prepared volume");
    return out;
  }();
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  prepared();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz_support::CowDevice device(prepared().image);
  device.reset();
  auto opened = Volume::open(device);
  if (!opened) std::abort();
  Volume& v = **opened;
  if (!v.enable_writes()) std::abort();
  ntfs_test::NamespaceModel model = prepared().model;
  size_t at = 0;
  ntfs_test::Exerciser ex{&v, model, [&](uint64_t n) -> uint64_t {
    uint64_t x = 0;
    for (int i = 0; i < 2 && at < size; ++i) x = x << 8 | data[at++];
    return x % n;
  }};
  for (size_t op = 0; op < kMaxOperations && at < size; ++op) {
    const auto outcome = ex.step();
    if (!outcome.empty() && outcome != "skip" && outcome != "fail") {
      std::fprintf(stderr, "%s\n", outcome.c_str());
      std::abort();
    }
    if (op % 8 == 7 && !v.commit()) std::abort();
  }
  if (const auto d = model.differences(v); !d.empty()) {
    std::fprintf(stderr, "%s\n", d.c_str());
    std::abort();
  }
  return 0;
}
