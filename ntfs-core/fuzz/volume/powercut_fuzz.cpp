// A short sequence of namespace operations (the namespace exerciser's mix and
// model) with a session open and a journal attached, commits between them
// and a clean mark at the end, with the power lost at a device write that the
// input chooses, in a way it chooses (in order, torn, or with a volatile
// cache; with or without a flush function). The image left behind is opened
// and recovered; it must then read as the model at the last acknowledged
// commit or at the one under way, never anything between, as in the power-cut
// sweeps (except the contents of files that operations since that commit
// wrote in place, which may mix old and new bytes); a second recovery
// changes nothing.
//
// The sequence runs twice over the same prepared volume: once whole, on a
// copy-on-write device, to count its device writes and keep the model at
// each commit; once on the power-cut device, cut at write (chosen modulo the
// count + 1).
//
// Input: mode byte (a power-cut mode), u16 cut choice, then each choice of
// the exerciser takes the next two bytes as a number below its range.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "../../tests/support/namespace_model.h"
#include "../../tests/support/powercut_device.h"
#include "../support/cow_device.h"
#include "../support/libfuzzer_defaults.h"
#include "../support/sanitizer_options.h"
#include "../support/prepared_image.h"
#include "volume/core/volume.h"

namespace {

using ntfs_core::volume::Volume;

constexpr size_t kMaxOperations = 12;
constexpr size_t kCommitEvery = 4;
constexpr uint64_t kVolumeBytes = 2 << 20;
constexpr uint64_t kGeneration = 0x4242;

struct Prepared {
  std::vector<uint8_t> image;  // clean, with a journal file
  ntfs_test::NamespaceModel model;
  fuzz_support::Learnt learnt;
};

const Prepared& prepared() {
  static const Prepared p = [] {
    Prepared out;
    out.image = fuzz_support::after_clean_session(fuzz_support::mkntfs_image(kVolumeBytes, 512), true);
    ntfs_test::MemoryDevice device(out.image);
    auto v = Volume::open(device);
    if (!v || !out.model.load(**v)) fuzz_support::die("model of the prepared volume");
    out.learnt = fuzz_support::learn(**v);
    return out;
  }();
  return p;
}

[[noreturn]] void fault(const std::string& what) {
  std::fprintf(stderr, "power cut: %s\n", what.c_str());
  std::abort();
}

// NTFS_FUZZ_TRACE=1 tells each run's operations and the cut.
bool trace() {
  static const bool on = std::getenv("NTFS_FUZZ_TRACE") != nullptr;
  return on;
}

uint64_t generation(Volume& v) {
  return v.writing.journal ? v.writing.journal->generation() : 0;
}

// The models at each point where changes became durable: after a commit
// (the model as it stands), or inside an operation that committed before
// its own changes (the model as it stood before the operation).
struct Run {
  std::vector<ntfs_test::NamespaceModel> states;
  std::vector<size_t> state_operations;  // operations completed when each state was reached
  size_t acknowledged = 0;               // states reached
  std::vector<ntfs_test::NamespaceModel> after_ops;  // the model after each operation
  size_t operations = 0;                             // operations completed
};

// Runs the sequence until its end or the first failure on a dead device.
Run run(ntfs_core::BlockDevice& device, const uint8_t* data, size_t size, bool cut,
        const std::function<bool()>& dead) {
  Run out;
  out.states.push_back(prepared().model);
  out.state_operations.push_back(0);
  auto opened = Volume::open(device);
  if (!opened) fault("the prepared volume does not open");
  Volume& v = **opened;
  fuzz_support::take_learnt(v, prepared().learnt);
  if (!v.enable_writes()) fault("writes");
  const auto file = v.find_journal_file();
  if (!file || !v.attach_journal(file->record, kGeneration)) fault("journal");
  ntfs_test::NamespaceModel model = prepared().model;
  size_t at = 0;
  ntfs_test::Exerciser ex{&v, model, [&](uint64_t n) -> uint64_t {
    uint64_t x = 0;
    for (int i = 0; i < 2 && at < size; ++i) x = x << 8 | data[at++];
    return x % n;
  }};
  auto durable = [&](const ntfs_test::NamespaceModel& m) {
    out.states.push_back(m);
    out.state_operations.push_back(out.operations);
    ++out.acknowledged;
  };
  // The model before the engine call under way and the journal's generation
  // then: a call that finds the generation moved committed before its own
  // changes, so what stood before it is durable.
  ntfs_test::NamespaceModel before;
  uint64_t g = 0;
  ex.before_call = [&](const ntfs_test::NamespaceModel& now) {
    if (generation(v) != g) durable(before);
    before = now;
    g = generation(v);
  };
  for (size_t op = 0; op < kMaxOperations && at < size; ++op) {
    before = model;
    g = generation(v);
    const auto outcome = ex.step();
    if (trace()) std::fprintf(stderr, "%s: %s%s\n", cut ? "cut run" : "whole run", ex.last.c_str(), dead() ? " (power lost)" : "");
    if (dead()) return out;
    if (!outcome.empty() && outcome != "skip" && outcome != "fail") fault(outcome);
    if (generation(v) != g) durable(before);
    out.after_ops.push_back(model);
    ++out.operations;
    if (op % kCommitEvery == kCommitEvery - 1) {
      auto r = v.commit();
      if (trace()) std::fprintf(stderr, "%s: commit%s\n", cut ? "cut run" : "whole run", dead() ? " (power lost)" : "");
      if (dead()) return out;
      if (!r) fault("commit: " + r.error().text());
      durable(model);
    }
  }
  auto r = v.mark_clean();
  if (dead()) return out;
  if (!r) fault("clean mark: " + r.error().text());
  durable(model);
  if (!cut) {
    if (const auto d = model.differences(v); !d.empty()) fault(d);
  }
  return out;
}

// Whether every byte of `got` is the old contents' byte there or that of
// one of the later contents. The harness's own byte loop carries no coverage
// callbacks: a comparison callback per byte of a file cost a quarter of a
// run, and its edges say nothing about the engine.
__attribute__((no_sanitize("coverage"))) bool mixed_of(const std::vector<uint8_t>& got, const std::string& before,
                                                    const std::vector<const std::string*>& later) {
  for (size_t i = 0; i < got.size(); ++i) {
    if (char(got[i]) == before[i]) continue;
    if (std::none_of(later.begin(), later.end(),
                     [&](const std::string* after) { return i < after->size() && char(got[i]) == (*after)[i]; }))
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz_support::add_default_flags(argc, argv);
  prepared();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const auto modes = ntfs_test::powercut_modes();
  const auto& mode = modes[data[0] % modes.size()];
  const uint16_t choice = uint16_t(data[1] | data[2] << 8);
  data += 3, size -= 3;

  // The whole run: its writes and its durable states.
  static fuzz_support::CowDevice whole(prepared().image);
  whole.reset();
  const Run full = run(whole, data, size, false, [] { return false; });
  const uint64_t writes = whole.writes;

  auto options = mode.options;
  options.seed = choice;
  ntfs_test::PowerCutDevice device(prepared().image, options);
  device.cut_after(choice % (writes + 1));
  if (trace())
    std::fprintf(stderr, "mode %s, %llu writes, cut after %llu, %zu durable states\n", mode.name,
                 (unsigned long long)writes, (unsigned long long)(choice % (writes + 1)), full.states.size());
  const Run cut = run(device, data, size, true, [&] { return device.dead(); });
  if (!device.dead()) return 0;  // the sequence ended before the cut

  ntfs_test::MemoryDevice crashed(device.persisted());
  auto opened = Volume::open(crashed);
  if (!opened) fault("the crashed volume does not open: " + opened.error().text());
  Volume& c = **opened;
  const size_t ack = cut.acknowledged;
  if (ack >= full.states.size()) fault("more commits acknowledged than the whole run made");
  auto recovered = c.recover();
  if (!recovered) {
    // Cut while $LogFile was being filled, before the volume was marked
    // dirty: nothing changed, but $LogFile's restart pages may be gone.
    if (!recovered.error().is(ntfs_core::ErrorKind::NotSafeToWrite, ntfs_core::volume::kLogFileUnreadable) ||
        ack != 0)
      fault("recovery: " + recovered.error().text());
  }
  if (recovered) {
    // Recovery is done once: a second one changes nothing.
    const auto once = crashed.image();
    if (!c.recover()) fault("a second recovery refused");
    if (crashed.image() != once) fault("a second recovery changed the volume");
  }
  // File data pieces over 64 KiB go straight to the device, in place: a
  // file that an operation since the acknowledged commit wrote, the one in
  // flight included, may hold old and new bytes mixed (its size is
  // journaled and stays). Such contents are taken as they are; every other
  // difference counts.
  ntfs_test::NamespaceModel tolerant = full.states[ack];
  const size_t first = full.state_operations[ack];
  const size_t last_op = std::min(cut.operations + 1, full.after_ops.size());
  for (auto& [r, item] : tolerant.items) {
    if (item.directory || item.opaque) continue;
    std::vector<const std::string*> later;
    for (size_t op = first; op < last_op; ++op) {
      const auto it = full.after_ops[op].items.find(r);
      if (it != full.after_ops[op].items.end() && it->second.data != item.data) later.push_back(&it->second.data);
    }
    if (later.empty()) continue;
    const auto got = ntfs_test::read_contents(c, r);
    if (!got || got->size() != item.data.size()) continue;
    if (mixed_of(*got, item.data, later)) item.data.assign(got->begin(), got->end());
  }
  const std::string last = tolerant.differences(c);
  if (last.empty()) return 0;
  if (ack + 1 < full.states.size() && full.states[ack + 1].differences(c).empty()) return 0;
  fault("recovered to neither commit " + std::to_string(ack) + " nor the next: " + last +
        (ack + 1 < full.states.size() ? "; from the next: " + full.states[ack + 1].differences(c) : ""));
}
