// A sequence of namespace operations decoded from the input (create, remove,
// rename, set_times, file writes and sizes, named streams; the same mix and
// model as the namespace exerciser) over a small in-memory volume made by
// mkntfs, with commits in between. Every outcome must be the one the model predicts, and the volume
// must read as the model at the end; any difference is a crash.
//
// Input: each choice takes the next two bytes as a number below its range.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "../../tests/support/memory_device.h"
#include "../../tests/support/namespace_model.h"
#include "volume/core/volume.h"

namespace {

using ntfs_core::volume::Volume;

constexpr size_t kMaxOperations = 200;
constexpr uint64_t kVolumeBytes = 2 << 20;

// A 2 MiB volume of 512-byte clusters, made once by mkntfs.
const std::vector<uint8_t>& base_image() {
  static const std::vector<uint8_t> image = [] {
    char path[] = "/tmp/varnontfs-fuzz-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) std::abort();
    ::close(fd);
    const std::string command = "truncate -s " + std::to_string(kVolumeBytes) + " " + path +
                                " && mkntfs -F -Q -q -c 512 -s 512 " + path + " > /dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "mkntfs is needed to make the fuzzed volume\n");
      std::abort();
    }
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    unlink(path);
    if (bytes.size() != kVolumeBytes) std::abort();
    return bytes;
  }();
  return image;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  base_image();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ntfs_test::MemoryDevice device(base_image());
  auto opened = Volume::open(device);
  if (!opened) std::abort();
  Volume& v = **opened;
  if (!v.enable_writes()) std::abort();
  ntfs_test::NamespaceModel model;
  if (!model.load(v)) std::abort();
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
    if (op % 16 == 15 && !v.commit()) std::abort();
  }
  if (const auto d = model.differences(v); !d.empty()) {
    std::fprintf(stderr, "%s\n", d.c_str());
    std::abort();
  }
  return 0;
}
