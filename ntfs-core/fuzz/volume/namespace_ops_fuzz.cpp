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
#include <string>
#include <vector>

#include "../../tests/support/namespace_model.h"
#include "../support/cow_device.h"
#include "../support/libfuzzer_defaults.h"
#include "../support/sanitizer_options.h"
#include "../support/prepared_image.h"
#include "volume/core/volume.h"

namespace {

using ntfs_core::volume::Volume;

constexpr size_t kMaxOperations = 6;
constexpr size_t kCommitEvery = 3;
constexpr uint64_t kVolumeBytes = 2 << 20;
// One burst sets or removes at most kBurstLeast + kBurstSpread - 1 streams:
// long bursts made single inputs cost a second and more.
constexpr uint64_t kBurstLeast = 2, kBurstSpread = 10;
constexpr int kCrowdedStreams = 60;

// Kept between inputs, never changed by one: a 2 MiB volume of 512-byte
// clusters made once by mkntfs and populated by the engine (a directory of
// 40 files whose index has blocks, nested directories, files with contents
// and named streams, one file with 60 streams under an attribute list),
// marked clean, and its model. A short sequence then
// starts among names that share index blocks and deeper paths.
struct Prepared {
  std::vector<uint8_t> image;
  ntfs_test::NamespaceModel model;
  fuzz_support::Learnt learnt;
};

void populate(Volume& v) {
  uint64_t now = fuzz_support::kPrepareTime;
  auto make = [&](uint64_t parent, const std::string& name, ntfs_core::volume::NodeKind kind) {
    auto r = v.create(parent, name, kind, ++now);
    if (!r) fuzz_support::die(("populate: " + name).c_str());
    return *r;
  };
  using ntfs_core::volume::NodeKind;
  const uint64_t many = make(ntfs_core::volume::kRootRecord, "many", NodeKind::Directory);
  for (int i = 0; i < 40; ++i) make(many, "entry-" + std::to_string(1000 + i) + ".txt", NodeKind::File);
  const uint64_t a = make(ntfs_core::volume::kRootRecord, "a", NodeKind::Directory);
  const uint64_t b = make(a, "b", NodeKind::Directory);
  const uint64_t c = make(b, "c", NodeKind::Directory);
  for (const char* name : {"small.txt", "larger.bin", "streams.txt"}) {
    const uint64_t f = make(c, name, NodeKind::File);
    const auto bytes = ntfs_test::op_bytes(f, std::string_view(name) == "larger.bin" ? 5000 : 40);
    if (!v.write_file(f, 0, bytes, ++now)) fuzz_support::die("populate: contents");
  }
  const uint64_t s = make(ntfs_core::volume::kRootRecord, "notes.txt", NodeKind::File);
  if (!v.set_stream(s, "meta", std::vector<uint8_t>(100, 0x42), ++now) ||
      !v.write_file(s, 0, std::vector<uint8_t>(300, 0x61), ++now))
    fuzz_support::die("populate: streams");
  // A file whose streams already fill extension records under an attribute
  // list, so that a short sequence starts where long bursts would lead.
  const uint64_t crowded = make(ntfs_core::volume::kRootRecord, "crowded.txt", NodeKind::File);
  for (int i = 0; i < kCrowdedStreams; ++i)
    if (!v.set_stream(crowded, "m" + std::to_string(i), std::vector<uint8_t>(size_t(i % 5) * 40, uint8_t(i)),
                      ++now))
      fuzz_support::die("populate: crowded streams");
  if (!v.mark_clean()) fuzz_support::die("populate: clean mark");
}

const Prepared& prepared() {
  static const Prepared p = [] {
    Prepared out;
    ntfs_test::MemoryDevice device(
        fuzz_support::after_clean_session(fuzz_support::mkntfs_image(kVolumeBytes, 512), false));
    {
      auto v = Volume::open(device);
      if (!v || !(*v)->enable_writes()) fuzz_support::die("prepared volume");
      populate(**v);
    }
    out.image = device.image();
    auto v = Volume::open(device);
    if (!v || !out.model.load(**v)) fuzz_support::die("model of the prepared volume");
    out.learnt = fuzz_support::learn(**v);
    return out;
  }();
  return p;
}

// The model the inputs change, kept between them: a whole copy of the
// prepared model per input made about a fourteenth of the allocations.
ntfs_test::NamespaceModel& working_model() {
  static ntfs_test::NamespaceModel m = prepared().model;
  return m;
}

// Makes `m` equal to `to` again after an input. An entry that differs is
// dropped and copied anew, never assigned: an input then frees as many
// blocks as it allocates (growth kept as spare capacity would look like a
// leak, and libFuzzer runs every such input again to look for one).
template <class Map>
void bring_back(Map& m, const Map& to) {
  auto a = m.begin();
  auto b = to.begin();
  while (a != m.end() || b != to.end()) {
    if (b == to.end() || (a != m.end() && a->first < b->first)) {
      a = m.erase(a);
    } else if (a == m.end() || b->first < a->first) {
      m.emplace_hint(a, *b);
      ++b;
    } else if (!(a->second == b->second)) {
      a = m.emplace_hint(m.erase(a), *b);
      ++a;
      ++b;
    } else {
      ++a;
      ++b;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz_support::add_default_flags(argc, argv);
  working_model();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz_support::CowDevice device(prepared().image);
  device.reset();
  auto opened = Volume::open(device);
  if (!opened) std::abort();
  Volume& v = **opened;
  fuzz_support::enable_writes_as_prepared(v, prepared().learnt);
  ntfs_test::NamespaceModel& model = working_model();
  size_t at = 0;
  ntfs_test::Exerciser ex{&v, model, [&](uint64_t n) -> uint64_t {
    uint64_t x = 0;
    for (int i = 0; i < 2 && at < size; ++i) x = x << 8 | data[at++];
    return x % n;
  }};
  ex.burst_least = kBurstLeast;
  ex.burst_spread = kBurstSpread;
  ex.burst_remove_most = kBurstLeast + kBurstSpread - 1;
  for (size_t op = 0; op < kMaxOperations && at < size; ++op) {
    const auto outcome = ex.step();
    if (!outcome.empty() && outcome != "skip" && outcome != "fail") {
      std::fprintf(stderr, "%s\n", outcome.c_str());
      std::abort();
    }
    if (op % kCommitEvery == kCommitEvery - 1 && !v.commit()) std::abort();
  }
  // Every item and listing the sequence changed, and about one in sixteen of
  // the others (chosen by the input, so that a run repeats).
  uint64_t pick = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < size; ++i) pick = (pick ^ data[i]) * 0x100000001b3ull;
  auto sampled = [&](uint64_t r) { return (((r + 1) * 0x9E3779B97F4A7C15ull) ^ pick) >> 60 == 0; };
  const auto& before = prepared().model;
  const auto d = model.differences(
      v,
      [&](uint64_t r, const ntfs_test::ModelItem& item) {
        const auto it = before.items.find(r);
        return it == before.items.end() || !(it->second == item) || sampled(r);
      },
      [&](uint64_t directory) {
        const auto it = before.children.find(directory);
        return it == before.children.end() || it->second != model.children.at(directory) || sampled(directory);
      });
  if (!d.empty()) {
    std::fprintf(stderr, "%s\n", d.c_str());
    std::abort();
  }
  bring_back(model.items, before.items);
  bring_back(model.children, before.children);
  return 0;
}
