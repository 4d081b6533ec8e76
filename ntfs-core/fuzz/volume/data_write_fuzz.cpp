// Data writes and size changes decoded from the input, applied to a small
// writable volume and to an in-memory model side by side; the engine must
// read every changed file back equal to the model after each operation, and
// a failure may only be NoSpace with the file unchanged.
//
// Input: 8 bytes per operation: kind and file (byte 0), offset (bytes 1-3),
// length or size (bytes 4-6; the top two bits of byte 6 pick the scale of a
// write's length: up to 600 bytes, 8 KiB, 70,000 bytes or 128 KiB, so that
// most writes stay short and some pass the direct-write threshold), data
// seed (byte 7).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "../../tests/support/data_model.h"
#include "../support/cow_device.h"
#include "../support/libfuzzer_defaults.h"
#include "../support/sanitizer_options.h"
#include "../support/prepared_image.h"
#include "volume/core/volume.h"

namespace {

using ntfs_core::volume::Volume;

constexpr const char* kImage = NTFS_TESTDATA_SOURCE "/images/geom-512-512.img.zst";
// Files of that volume: hello.txt, empty.txt, data.bin, text.txt, sparse.bin,
// sub/nested/deep.txt and many/entry-000.txt.
constexpr uint64_t kRecords[] = {64, 65, 66, 67, 68, 71, 73};
constexpr size_t kOpSize = 8;
constexpr size_t kMostOps = 6;
constexpr uint64_t kMostBytes = 1 << 17;  // per file: past the direct-write threshold
constexpr uint64_t kLengthScales[] = {601, 8193, 70001, kMostBytes + 1};

// Kept between inputs, never changed by one: the prepared image (after a
// clean session, so $LogFile is reset already) and the files' contents.
struct Prepared {
  std::vector<uint8_t> image;
  std::vector<ntfs_test::ModelFile> files;
  fuzz_support::Learnt learnt;
};

const Prepared& prepared() {
  static const Prepared p = [] {
    Prepared out;
    out.image = fuzz_support::after_clean_session(fuzz_support::unpack(kImage), false);
    ntfs_test::MemoryDevice device(out.image);
    auto v = Volume::open(device);
    if (!v) fuzz_support::die("prepared volume");
    for (uint64_t r : kRecords) out.files.push_back({r, "", {}});
    ntfs_test::DataModel model(**v, out.files, UINT64_MAX);
    if (!model.load()) fuzz_support::die("model");
    out.files = model.files();
    out.learnt = fuzz_support::learn(**v);
    return out;
  }();
  return p;
}

uint64_t u24(const uint8_t* p) { return p[0] | uint64_t(p[1]) << 8 | uint64_t(p[2]) << 16; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz_support::add_default_flags(argc, argv);
  prepared();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One device for the run, back to the prepared bytes for each input.
  static fuzz_support::CowDevice device(prepared().image);
  device.reset();
  auto volume = Volume::open(device);
  if (!volume) std::abort();
  Volume& v = **volume;
  fuzz_support::enable_writes_as_prepared(v, prepared().learnt);
  // The model's files, as prepared: only those an input changed are copied
  // back afterwards.
  static std::vector<ntfs_test::ModelFile> files = prepared().files;
  ntfs_test::DataModel model(v, std::move(files), UINT64_MAX);
  std::vector<bool> touched(std::size(kRecords), false);
  struct Restore {
    ntfs_test::DataModel& model;
    std::vector<bool>& touched;
    ~Restore() {
      files = std::move(model.files());
      for (size_t i = 0; i < touched.size(); ++i)
        if (touched[i]) files[i].bytes = prepared().files[i].bytes;
    }
  } restore{model, touched};

  uint64_t now = 1;
  for (size_t i = 0; i + kOpSize <= size && i / kOpSize < kMostOps; i += kOpSize) {
    const uint8_t* p = data + i;
    ntfs_test::DataOp op;
    op.kind = p[0] & 0x80 ? ntfs_test::DataOp::SetSize : ntfs_test::DataOp::Write;
    op.file = (p[0] & 0x7F) % std::size(kRecords);
    const uint64_t current = model.files()[op.file].bytes.size();
    if (op.kind == ntfs_test::DataOp::Write) {
      op.offset = u24(p + 1) % (current + 70000);
      op.length = std::min(u24(p + 4) % kLengthScales[p[6] >> 6],
                           kMostBytes - std::min(kMostBytes, op.offset));
      op.seed = p[7];
    } else {
      op.offset = u24(p + 1) % kMostBytes;
    }
    touched[op.file] = true;
    // The model takes an operation only when the engine reports it done, so
    // after a refusal the check below finds the file unchanged on the volume.
    auto r = model.apply(op, ++now);
    if (!r && r.error().kind() != ntfs_core::ErrorKind::NoSpace) std::abort();
    if (!model.check(op.file)) std::abort();
  }
  return 0;
}
