// Data writes and size changes decoded from the input, applied to a small
// writable volume and to an in-memory model side by side; the engine must
// read every changed file back equal to the model after each operation, and
// a failure may only be NoSpace with the file unchanged.
//
// Input: 8 bytes per operation: kind and file (byte 0), offset (bytes 1-3),
// length or size (bytes 4-6), data seed (byte 7).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "../../tests/support/data_model.h"
#include "../../tests/support/memory_device.h"
#include "volume/core/volume.h"

namespace {

using ntfs_core::volume::Volume;

constexpr const char* kImage = NTFS_TESTDATA_SOURCE "/images/geom-512-512.img.zst";
// Files of that volume: hello.txt, empty.txt, data.bin, text.txt, sparse.bin,
// sub/nested/deep.txt and many/entry-000.txt.
constexpr uint64_t kRecords[] = {64, 65, 66, 67, 68, 71, 73};
constexpr size_t kOpSize = 8;
constexpr size_t kMostOps = 16;
constexpr uint64_t kMostBytes = 1 << 18;  // per file

std::vector<uint8_t>& image() {
  static std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> out;
    FILE* pipe = popen((std::string("zstd -dc ") + kImage).c_str(), "r");
    if (!pipe) return out;
    uint8_t buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.insert(out.end(), buffer, buffer + n);
    pclose(pipe);
    return out;
  }();
  return bytes;
}

uint64_t u24(const uint8_t* p) { return p[0] | uint64_t(p[1]) << 8 | uint64_t(p[2]) << 16; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (image().empty()) {
    std::fprintf(stderr, "cannot unpack %s\n", kImage);
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ntfs_test::MemoryDevice device(image());
  auto volume = Volume::open(device);
  if (!volume || !(*volume)->enable_writes()) std::abort();
  Volume& v = **volume;
  std::vector<ntfs_test::ModelFile> files;
  for (uint64_t r : kRecords) files.push_back({r, "", {}});
  ntfs_test::DataModel model(v, std::move(files), UINT64_MAX);
  if (!model.load()) std::abort();

  uint64_t now = 1;
  for (size_t i = 0; i + kOpSize <= size && i / kOpSize < kMostOps; i += kOpSize) {
    const uint8_t* p = data + i;
    ntfs_test::DataOp op;
    op.kind = p[0] & 0x80 ? ntfs_test::DataOp::SetSize : ntfs_test::DataOp::Write;
    op.file = (p[0] & 0x7F) % std::size(kRecords);
    const uint64_t current = model.files()[op.file].bytes.size();
    if (op.kind == ntfs_test::DataOp::Write) {
      op.offset = u24(p + 1) % (current + 70000);
      op.length = std::min(u24(p + 4), kMostBytes - std::min(kMostBytes, op.offset));
      op.seed = p[7];
    } else {
      op.offset = u24(p + 1) % kMostBytes;
    }
    const auto before = model.files()[op.file].bytes;
    auto r = model.apply(op, ++now);
    if (!r && (r.error().kind() != ntfs_core::ErrorKind::NoSpace ||
               model.files()[op.file].bytes != before))
      std::abort();
    if (!model.check(op.file)) std::abort();
  }
  return 0;
}
