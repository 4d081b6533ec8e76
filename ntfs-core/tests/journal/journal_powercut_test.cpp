// Power-cut harness for the journal.
//
// A seeded script of overlapping staged writes, direct writes, flushes,
// commits and checkpoints runs against a device that loses power after its
// N-th write, for every N the script reaches. What persisted is replayed and
// compared with the states the script had acknowledged:
// - outside the journal file the image is exactly one acknowledged-or-in-
//   progress state: the one of the last durable point (a commit, or a flush
//   after direct writes) or the one the interrupted operation was making;
//   only bytes of direct writes not yet flushed may differ, and then only to
//   a value some state or direct write gave them;
// - replay writes only journaled ranges and block 0, never the session
//   block, leaves block 0 zero, is idempotent and survives its own cuts.
// A second sweep makes every write and every flush fail once instead, checks
// that the failed operation left the journal's state alone, retries it at
// once or skips it, and checks that the run converges, or recovers from a cut
// made after the failure (a failed commit's record may lie over either state
// until a checkpoint ends its chain).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <sstream>

#include "journal/journal.h"
#include "powercut_device.h"

using namespace ntfs_core;
using namespace ntfs_core::journal;
using ntfs_test::PowerCutDevice;
using ntfs_test::PowerCutOptions;

namespace {

constexpr uint64_t KiB = 1024;
constexpr uint64_t kSerial = 0x5eed5eed0badf00dull;
constexpr uint64_t kForeignSerial = kSerial ^ 0x5a5a;
constexpr uint64_t kFirstGeneration = 1000;
constexpr uint64_t kJournalRecord = 64;

// An 88 KiB device. The journal file: 16 KiB at 64 KiB, then 24 KiB at
// 8 KiB (record area 36 KiB, so that it fills up often; session block at
// device 28 KiB). Staged and direct writes land in the window [36 KiB, 60 KiB).
constexpr uint64_t kDeviceSize = 88 * KiB;
constexpr uint64_t kWindow = 36 * KiB;
constexpr uint64_t kWindowSize = 24 * KiB;
constexpr uint64_t kJournalFileSize = 40 * KiB;
const std::vector<Extent> kExtents{{64 * KiB, 16 * KiB}, {8 * KiB, 24 * KiB}};

using Image = std::vector<uint8_t>;  // a whole device
using Window = std::vector<uint8_t>;  // the bytes of [kWindow, kWindow + kWindowSize)

void apply(Window& window, uint64_t offset, std::span<const uint8_t> bytes) {
  std::ranges::copy(bytes, window.begin() + (offset - kWindow));
}

Window window_of(const Image& image) {
  return Window(image.begin() + kWindow, image.begin() + kWindow + kWindowSize);
}

// Sorted, disjoint device ranges.
std::vector<Piece> sorted(std::vector<Piece> list) {
  std::ranges::sort(list, {}, &Piece::device_offset);
  return list;
}

// [0, size) less the given sorted ranges.
std::vector<Piece> complement(const std::vector<Piece>& holes) {
  std::vector<Piece> out;
  uint64_t at = 0;
  for (const auto& h : holes) {
    if (h.device_offset > at) out.push_back({at, h.device_offset - at});
    at = std::max(at, h.device_offset + h.length);
  }
  if (at < kDeviceSize) out.push_back({at, kDeviceSize - at});
  return out;
}

const std::vector<Piece>& journal_pieces() {
  static const auto list = sorted(pieces(kExtents, 0, kJournalFileSize));
  return list;
}
const std::vector<Piece>& block0_pieces() {
  static const auto list = pieces(kExtents, 0, kBlockSize);
  return list;
}
const std::vector<Piece>& session_pieces() {
  static const auto list = pieces(kExtents, record_capacity(kExtents), kBlockSize);
  return list;
}
// Everything outside the journal file, and that less the window.
const std::vector<Piece>& outside_journal() {
  static const auto list = complement(journal_pieces());
  return list;
}
const std::vector<Piece>& outside_journal_and_window() {
  static const auto list = [] {
    auto holes = journal_pieces();
    holes.push_back({kWindow, kWindowSize});
    return complement(sorted(holes));
  }();
  return list;
}

bool inside(const std::vector<Piece>& list, uint64_t offset, uint64_t length) {
  return std::ranges::any_of(list, [&](const Piece& p) {
    return offset >= p.device_offset && offset - p.device_offset + length <= p.length;
  });
}
bool touches(const std::vector<Piece>& list, uint64_t offset, uint64_t length) {
  return std::ranges::any_of(list, [&](const Piece& p) {
    return offset < p.device_offset + p.length && p.device_offset < offset + length;
  });
}

bool same_in(const std::vector<Piece>& list, const Image& a, const Image& b) {
  return std::ranges::all_of(list, [&](const Piece& p) {
    return std::memcmp(a.data() + p.device_offset, b.data() + p.device_offset, p.length) == 0;
  });
}
bool same_outside_journal(const Image& a, const Image& b) { return same_in(outside_journal(), a, b); }

// The device holds `window` in the window and the base elsewhere outside the
// journal file.
bool holds(const Image& image, const Image& base, const Window& window) {
  return same_in(outside_journal_and_window(), image, base) &&
         std::memcmp(image.data() + kWindow, window.data(), kWindowSize) == 0;
}

bool block0_zero(const Image& image) {
  return std::ranges::all_of(block0_pieces(), [&](const Piece& p) {
    return std::all_of(image.begin() + p.device_offset, image.begin() + p.device_offset + p.length,
                       [](uint8_t b) { return b == 0; });
  });
}

// ---------------------------------------------------------------------------
// The script

enum class Op { OpenSession, Insert, Direct, Flush, Commit, Checkpoint, CommitAndCheckpoint };

struct Step {
  explicit Step(Op op, uint64_t offset = 0, std::vector<uint8_t> bytes = {})
      : op(op), offset(offset), bytes(std::move(bytes)) {}
  Op op;
  uint64_t offset;
  std::vector<uint8_t> bytes;
};

struct Script {
  Image base;
  std::vector<Step> steps;
  std::vector<bool> inserted;  // per window byte: some staged write covers it
};

std::vector<uint8_t> random_bytes(std::mt19937_64& rng, size_t n) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

// A write anywhere in the window, or, given `near`, one that starts within
// that step's range (so that direct writes often land on staged bytes).
Step random_write(std::mt19937_64& rng, Op op, uint64_t max_length, const Step* near = nullptr) {
  const uint64_t length = 1 + rng() % max_length;
  uint64_t offset = kWindow + rng() % (kWindowSize - length + 1);
  if (near != nullptr) {
    offset = std::min(near->offset + rng() % near->bytes.size(), kWindow + kWindowSize - length);
  }
  return Step(op, offset, random_bytes(rng, length));
}

// Records that must never be replayed: another volume's at every odd block
// (and at block 0), and this volume's from older generations at every even
// one, each with the sequence its position would have in a chain of one-block
// records.
void plant_foreign_records(Image& image, std::mt19937_64& rng) {
  PowerCutDevice device(image);
  const uint64_t blocks = record_capacity(kExtents) / kBlockSize;
  for (uint64_t p = 0; p < blocks; ++p) {
    const auto data = random_bytes(rng, 1 + rng() % 2000);
    const RecordEntry entry{kWindow + rng() % (kWindowSize - data.size()), data};
    const bool foreign = p == 0 || p % 2 == 1;
    const auto record =
        foreign ? build_record(kForeignSerial, kFirstGeneration + p % 3, p, {&entry, 1})
                : build_record(kSerial, kFirstGeneration - 1 - p % 2, p, {&entry, 1});
    EXPECT_TRUE(write_at(device, kExtents, p * kBlockSize, record));
  }
  image = device.visible();
}

Script make_script(uint64_t seed, int random_steps) {
  std::mt19937_64 rng(seed);
  Script s;
  s.base = random_bytes(rng, kDeviceSize);
  for (const auto& p : journal_pieces()) std::fill_n(s.base.begin() + p.device_offset, p.length, 0);
  plant_foreign_records(s.base, rng);

  s.steps.emplace_back(Op::OpenSession);
  // A long chain first, running into the end of the record area, so that
  // later short chains leave stale records of the same volume behind them.
  for (int i = 0; i < 12; ++i) {
    for (int k = 0; k <= i % 3; ++k) s.steps.push_back(random_write(rng, Op::Insert, 1500));
    s.steps.emplace_back(Op::Commit);
  }
  s.steps.emplace_back(Op::Checkpoint);
  for (int i = 0; i < random_steps; ++i) {
    const int roll = int(rng() % 100);
    if (roll < 45) {
      s.steps.push_back(random_write(rng, Op::Insert, roll < 12 ? 9000 : 1200));
    } else if (roll < 60) {
      // Near one of the last few staged writes: pending or committed.
      std::vector<const Step*> recent;
      for (auto it = s.steps.rbegin(); it != s.steps.rend() && recent.size() < 6; ++it) {
        if (it->op == Op::Insert) recent.push_back(&*it);
      }
      const Step* near = rng() % 3 != 0 ? recent[rng() % recent.size()] : nullptr;
      s.steps.push_back(random_write(rng, Op::Direct, 4000, near));
    } else if (roll < 66) {
      s.steps.emplace_back(Op::Flush);
    } else if (roll < 92) {
      s.steps.emplace_back(Op::Commit);
    } else if (roll < 96) {
      s.steps.emplace_back(Op::Checkpoint);
    } else {
      s.steps.emplace_back(Op::CommitAndCheckpoint);
    }
  }
  s.steps.emplace_back(Op::CommitAndCheckpoint);
  s.inserted.assign(kWindowSize, false);
  for (const auto& step : s.steps) {
    if (step.op == Op::Insert) {
      std::fill_n(s.inserted.begin() + (step.offset - kWindow), step.bytes.size(), true);
    }
  }
  return s;
}

// ---------------------------------------------------------------------------
// Running the script

struct InFlight {
  uint64_t offset;
  std::vector<uint8_t> bytes;
};

// The record of a failed commit that may have reached the disk: its bytes,
// over the ranges no direct write has touched since.
struct Orphan {
  std::vector<bool> mask;  // per window byte
  Window values;
};

// What the run had acknowledged when it stopped.
struct Outcome {
  Window durable;                     // the state of the last durable point
  std::optional<Window> in_progress;  // the state the interrupted operation was making
  std::vector<InFlight> unflushed;    // direct writes not known durable
  std::optional<Orphan> orphan;       // may lie over either state
  int commits = 0;                    // commits acknowledged
  size_t steps_done = 0;
};

enum class OnFailure { Stop, Retry, Skip };

class Runner {
 public:
  Runner(const Script& script, PowerCutDevice& device)
      : script_(script),
        device_(device),
        journal_(kJournalRecord, kExtents, kSerial, kFirstGeneration),
        latest_(window_of(script.base)),
        committed_plus_direct_(latest_),
        durable_(latest_) {}

  // Runs until the end or until a step fails and `on_failure` says stop. A
  // skipped step is left undone (a failed direct write is always retried: it
  // leaves its range undefined).
  Outcome run(const std::function<OnFailure(const Step&)>& on_failure = {}) {
    Outcome out;
    for (const auto& step : script_.steps) {
      bool ok = attempt(step);
      while (!ok && on_failure && !device_.dead()) {
        const OnFailure next = on_failure(step);
        if (next == OnFailure::Retry || (next == OnFailure::Skip && step.op == Op::Direct)) {
          ok = attempt(step);
        } else {
          if (next == OnFailure::Skip) skip();
          break;
        }
      }
      if (!ok && !skipped_) break;
      skipped_ = false;
      if (orphan_ && !journal_.chain_in_doubt()) orphan_.reset();
      ++out.steps_done;
      if (!device_.dead()) check_reads();
    }
    if (orphan_ && !journal_.chain_in_doubt()) orphan_.reset();
    out.durable = durable_;
    out.in_progress = in_progress_;
    out.unflushed = unflushed_;
    out.orphan = orphan_;
    out.commits = commits_;
    return out;
  }

  Journal& journal() { return journal_; }
  int direct_checkpoints = 0;  // direct writes over journaled bytes
  int full_checkpoints = 0;    // staged writes that found the record area full
  const Window& latest() const { return latest_; }

 private:
  // Marks the start of an operation that would make `state` durable.
  void begin(const Window& state) { in_progress_ = state; }
  void durable_now(const Window& state) {
    durable_ = state;
    unflushed_.clear();
    in_progress_.reset();
  }
  void commit_acknowledged() {
    ++commits_;
    committed_plus_direct_ = latest_;
    durable_now(latest_);
  }
  // A failed step left undone. A failed commit may have left its record on
  // disk; until a checkpoint ends that chain, replay may apply it.
  void skip() {
    skipped_ = true;
    in_progress_.reset();
    if (!journal_.chain_in_doubt() || journal_.pending().empty()) return;
    Orphan o{std::vector<bool>(kWindowSize, false), latest_};
    for (const auto& [offset, data] : journal_.pending().entries()) {
      std::fill_n(o.mask.begin() + (offset - kWindow), data.size(), true);
    }
    orphan_ = std::move(o);
  }

  bool checkpoint_has_work() const {
    return journal_.sequence() != 0 || !journal_.committed().empty() || journal_.chain_in_doubt();
  }

  bool commit_and_checkpoint() {
    const bool had_pending = !journal_.pending().empty();
    const bool has_work = had_pending || checkpoint_has_work();
    begin(latest_);
    const auto r = journal_.commit_and_checkpoint(device_);
    if (had_pending && journal_.pending().empty()) commit_acknowledged();
    if (!r) return false;
    if (has_work) {
      durable_now(latest_);
      EXPECT_TRUE(block0_zero(device_.visible()));
    }
    in_progress_.reset();
    return true;
  }

  bool attempt(const Step& step) {
    switch (step.op) {
      case Op::OpenSession:
        return write_session(device_, kExtents, kSerial, true).and_then([&] { return flush(device_); })
            .has_value();
      case Op::Insert:
        // As the volume stages: make room first when the record would not fit.
        if (!journal_.has_room(step.bytes.size())) {
          if (!commit_and_checkpoint()) return false;
          ++full_checkpoints;
        }
        EXPECT_TRUE(journal_.has_room(step.bytes.size()));
        journal_.insert(step.offset, step.bytes);
        apply(latest_, step.offset, step.bytes);
        return true;
      case Op::Direct: {
        unflushed_.push_back({step.offset, step.bytes});
        const uint64_t generation = journal_.generation();
        if (!journal_.prepare_direct(device_, step.offset, step.bytes)) return false;
        direct_checkpoints += journal_.generation() != generation;
        if (device_.write(step.offset, step.bytes.data(), step.bytes.size()) != 0) return false;
        // Whatever is replayed must not put older bytes over these.
        if (orphan_) std::fill_n(orphan_->mask.begin() + (step.offset - kWindow), step.bytes.size(), false);
        apply(latest_, step.offset, step.bytes);
        apply(committed_plus_direct_, step.offset, step.bytes);
        return true;
      }
      case Op::Flush:
        begin(committed_plus_direct_);
        if (!flush(device_)) return false;
        durable_now(committed_plus_direct_);
        return true;
      case Op::Commit: {
        if (journal_.pending().empty()) return true;
        begin(latest_);
        const Writes pending = journal_.pending(), committed = journal_.committed();
        const uint64_t generation = journal_.generation(), sequence = journal_.sequence(),
                       offset = journal_.offset();
        if (!journal_.commit(device_)) {
          // As before, except that a checkpoint made first stays made.
          const bool checkpointed = journal_.generation() != generation;
          EXPECT_EQ(journal_.pending(), pending);
          EXPECT_EQ(journal_.committed(), checkpointed ? Writes() : committed);
          EXPECT_EQ(journal_.sequence(), checkpointed ? 0 : sequence);
          EXPECT_EQ(journal_.offset(), checkpointed ? 0 : offset);
          EXPECT_LE(journal_.generation(), generation + 1);
          return false;
        }
        commit_acknowledged();
        return true;
      }
      case Op::Checkpoint: {
        const bool has_work = checkpoint_has_work();
        if (has_work) begin(committed_plus_direct_);
        const Writes committed = journal_.committed();
        const uint64_t generation = journal_.generation(), sequence = journal_.sequence();
        if (!journal_.checkpoint(device_)) {
          EXPECT_EQ(journal_.committed(), committed);
          EXPECT_EQ(journal_.generation(), generation);
          EXPECT_EQ(journal_.sequence(), sequence);
          return false;
        }
        if (has_work) {
          durable_now(committed_plus_direct_);
          EXPECT_TRUE(block0_zero(device_.visible()));
        }
        return true;
      }
      case Op::CommitAndCheckpoint:
        return commit_and_checkpoint();
    }
    return false;
  }

  // Every read through the journal sees the base plus every write so far.
  void check_reads() {
    Window window(kWindowSize);
    ASSERT_EQ(device_.read(kWindow, window.data(), window.size()), 0);
    journal_.patch_read(kWindow, window);
    ASSERT_EQ(window, latest_);
  }

  const Script& script_;
  PowerCutDevice& device_;
  Journal journal_;
  Window latest_;                 // base + every staged and direct write, in order
  Window committed_plus_direct_;  // the last commit's state + direct writes since
  Window durable_;                // the state of the last durable point
  std::optional<Window> in_progress_;
  std::vector<InFlight> unflushed_;
  std::optional<Orphan> orphan_;
  bool skipped_ = false;
  int commits_ = 0;
};

// ---------------------------------------------------------------------------
// Checks after a power cut

// Empty when `image` holds the base outside the window and the journal file,
// and in the window either
// - the state of the interrupted operation, exactly: an operation that got
//   that far had made every earlier direct write durable; or
// - the last durable state, where only bytes of direct writes made since may
//   differ, and only to a value that a state or one of those writes gave them;
// either state possibly with a failed commit's record laid over it whole.
// Otherwise a description.
std::string mismatch(const Image& image, const Image& base, const Outcome& out) {
  if (!same_in(outside_journal_and_window(), image, base)) return "changed outside the window";
  const uint8_t* w = image.data() + kWindow;

  struct Candidate {
    Window state;
    bool strict;
  };
  std::vector<Candidate> candidates;
  auto add = [&](const Window& state, bool strict) {
    candidates.push_back({state, strict});
    if (!out.orphan) return;
    Window over = state;
    for (uint64_t b = 0; b < kWindowSize; ++b) {
      if (out.orphan->mask[b]) over[b] = out.orphan->values[b];
    }
    candidates.push_back({std::move(over), strict});
  };
  if (out.in_progress) add(*out.in_progress, true);
  add(out.durable, false);

  std::vector<bool> loose(kWindowSize, false);
  for (const auto& d : out.unflushed) std::fill_n(loose.begin() + (d.offset - kWindow), d.bytes.size(), true);
  auto allowed = [&](uint64_t b) {
    for (const auto& c : candidates) {
      if (c.state[b] == w[b]) return true;
    }
    for (const auto& d : out.unflushed) {
      const uint64_t at = kWindow + b;
      if (at >= d.offset && at < d.offset + d.bytes.size() && d.bytes[at - d.offset] == w[b]) {
        return true;
      }
    }
    return false;
  };
  std::ostringstream why;
  for (const auto& c : candidates) {
    uint64_t b = 0;
    for (; b < kWindowSize; ++b) {
      if (c.state[b] != w[b] && (c.strict || !loose[b] || !allowed(b))) break;
    }
    if (b == kWindowSize) return {};
    why << (c.strict ? "in-progress" : "durable") << " state differs at " << kWindow + b << "; ";
  }
  why << "unflushed direct writes: " << out.unflushed.size() << ", orphan: " << out.orphan.has_value()
      << ", commits acknowledged: " << out.commits << ", steps done: " << out.steps_done;
  return why.str();
}

struct Tally {
  uint64_t cuts = 0;
  uint64_t replay_cuts = 0;
  uint64_t replays_with_records = 0;
};

// Replays what persisted and checks it; then, when asked, cuts the replay
// itself at every write and replays again.
void check_recovery(const Script& script, const Image& crashed, const Outcome& out,
                    const PowerCutOptions& options, Tally& tally, const std::string& where,
                    bool cut_replay = true) {
  SCOPED_TRACE(where);
  PowerCutDevice device(crashed);
  const auto replayed = replay(device, kExtents, kSerial, kDeviceSize);
  ASSERT_TRUE(replayed) << "replay error " << replayed.error();
  const Image recovered = device.visible();
  tally.replays_with_records += *replayed;

  EXPECT_EQ(mismatch(recovered, script.base, out), "");
  for (const auto& w : device.log()) {
    ASSERT_FALSE(touches(session_pieces(), w.offset, w.length)) << "replay wrote the session block";
    if (inside(block0_pieces(), w.offset, w.length)) continue;
    ASSERT_TRUE(inside({{kWindow, kWindowSize}}, w.offset, w.length)) << "replay wrote at " << w.offset;
    const auto first = script.inserted.begin() + (w.offset - kWindow);
    ASSERT_TRUE(std::all_of(first, first + w.length, [](bool b) { return b; }))
        << "replay wrote unjournaled bytes at " << w.offset;
  }
  if (*replayed) {
    EXPECT_TRUE(block0_zero(recovered));
  }

  // Idempotent: a second replay finds nothing and changes nothing.
  PowerCutDevice again(recovered);
  EXPECT_EQ(replay(again, kExtents, kSerial, kDeviceSize), false);
  EXPECT_EQ(again.visible(), recovered);

  // A cut during replay, then a full replay, ends in the same image.
  const uint64_t replay_writes = cut_replay ? device.writes : 0;
  for (uint64_t m = 1; m <= replay_writes; ++m) {
    PowerCutOptions cut_options = options;
    cut_options.seed = options.seed * 131 + m;
    PowerCutDevice interrupted(crashed, cut_options);
    interrupted.cut_after(m);
    (void)replay(interrupted, kExtents, kSerial, kDeviceSize);
    PowerCutDevice second(interrupted.persisted());
    ASSERT_TRUE(replay(second, kExtents, kSerial, kDeviceSize)) << "after replay cut " << m;
    EXPECT_TRUE(same_outside_journal(second.visible(), recovered)) << "after replay cut " << m;
    ++tally.replay_cuts;
  }
}

struct Mode {
  const char* name;
  PowerCutOptions options;
};

const Mode kModes[] = {
    {"write-through without flush", {.flush_support = false}},
    {"write-through without flush, torn", {.flush_support = false, .tear = true}},
    {"write-through with flush, torn", {.flush_support = true, .tear = true}},
    {"volatile cache", {.flush_support = true, .volatile_cache = true}},
    {"volatile cache, torn", {.flush_support = true, .volatile_cache = true, .tear = true}},
};

constexpr uint64_t kSeeds[] = {1, 2, 3, 4};
constexpr int kRandomSteps = 100;

struct Case {
  Mode mode;
  uint64_t seed;
};

std::vector<Case> all_cases() {
  std::vector<Case> out;
  for (const auto& m : kModes) {
    for (uint64_t s : kSeeds) out.push_back({m, s});
  }
  return out;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.mode.name << ", seed " << c.seed; }

class JournalPowerCut : public testing::TestWithParam<Case> {};

// The uninterrupted run: the model and the journal agree, and the end state
// is home.
TEST_P(JournalPowerCut, UninterruptedRunEndsHome) {
  const auto& [mode, seed] = GetParam();
  const Script script = make_script(seed, kRandomSteps);
  PowerCutDevice device(script.base, mode.options);
  Runner runner(script, device);
  const Outcome out = runner.run();
  ASSERT_EQ(out.steps_done, script.steps.size());
  EXPECT_TRUE(holds(device.visible(), script.base, runner.latest()));
  EXPECT_GT(runner.journal().generation(), kFirstGeneration + 3);
  EXPECT_GT(out.commits, 10);
  EXPECT_GT(runner.direct_checkpoints, 0);
  EXPECT_GT(runner.full_checkpoints, 0);
}

TEST_P(JournalPowerCut, EveryCutPointRecovers) {
  const auto& [mode, seed] = GetParam();
  const Script script = make_script(seed, kRandomSteps);
  uint64_t total_writes = 0;
  {
    PowerCutDevice device(script.base, mode.options);
    Runner(script, device).run();
    total_writes = device.writes;
  }
  Tally tally;
  for (uint64_t n = 0; n <= total_writes; ++n) {
    PowerCutOptions options = mode.options;
    options.seed = seed * 1'000'003 + n;
    PowerCutDevice device(script.base, options);
    device.cut_after(n);
    const Outcome out = Runner(script, device).run();
    if (n < total_writes) {
      EXPECT_TRUE(device.dead() || out.steps_done < script.steps.size());
    }
    check_recovery(script, device.persisted(), out, options, tally,
                   std::string(mode.name) + ", cut after write " + std::to_string(n));
    ++tally.cuts;
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(tally.replays_with_records, tally.cuts / 4);
  std::printf("[ cuts     ] %s, seed %llu: %llu cut points, %llu replay cut points\n", mode.name,
              (unsigned long long)seed, (unsigned long long)tally.cuts,
              (unsigned long long)tally.replay_cuts);
}

// Every device write, then every flush, fails once. The failed operation
// must leave the journal's state alone (checked inside the runner). It is
// either retried at once or skipped, the script going on; either way the run
// must end home once a last commit and checkpoint succeed, and a power cut
// after the failure must still recover.
TEST_P(JournalPowerCut, EveryTransientFailureConverges) {
  const auto& [mode, seed] = GetParam();
  const Script script = make_script(seed, kRandomSteps);
  uint64_t total_writes = 0, total_flushes = 0;
  {
    PowerCutDevice device(script.base, mode.options);
    Runner(script, device).run();
    total_writes = device.writes;
    total_flushes = device.flushes;
  }
  std::mt19937_64 rng(seed);
  Tally tally;
  uint64_t runs = 0;
  auto one = [&](bool fail_write, uint64_t n) {
    const std::string where = std::string(mode.name) + (fail_write ? ", write " : ", flush ") +
                              std::to_string(n) + " fails";
    for (OnFailure then : {OnFailure::Retry, OnFailure::Skip}) {
      for (bool cut : {false, true}) {
        const std::string variant =
            where + (then == OnFailure::Retry ? ", retried" : ", skipped") + (cut ? ", then a cut" : "");
        SCOPED_TRACE(variant);
        PowerCutOptions options = mode.options;
        options.seed = seed * 7919 + n * 2 + fail_write;
        PowerCutDevice device(script.base, options);
        if (fail_write) {
          device.fail_write(n, 70 + int(n % 5), true);
        } else {
          device.fail_flush(n, 70 + int(n % 5));
        }
        // A skipped failure is cut soon after, while what it left may matter.
        if (cut) {
          device.cut_after_failure(then == OnFailure::Skip ? rng() % 8 : rng() % (total_writes + 8));
        }
        int failed = 0;
        Runner runner(script, device);
        const Outcome out = runner.run([&](const Step&) {
          ++failed;
          return then;
        });
        ++runs;
        if (cut) {
          check_recovery(script, device.persisted(), out, options, tally, variant, false);
          continue;
        }
        ASSERT_EQ(out.steps_done, script.steps.size());
        EXPECT_LE(failed, 1);
        ASSERT_TRUE(runner.journal().commit_and_checkpoint(device));
        EXPECT_TRUE(holds(device.visible(), script.base, runner.latest()));
        EXPECT_FALSE(runner.journal().chain_in_doubt());
        EXPECT_EQ(replay(device, kExtents, kSerial, kDeviceSize), false);
      }
    }
  };
  for (uint64_t n = 1; n <= total_writes && !HasFatalFailure(); ++n) one(true, n);
  for (uint64_t n = 1; n <= total_flushes && !HasFatalFailure(); ++n) one(false, n);
  std::printf("[ failures ] %s, seed %llu: %llu writes and %llu flushes made to fail, %llu runs\n",
              mode.name, (unsigned long long)seed, (unsigned long long)total_writes,
              (unsigned long long)total_flushes, (unsigned long long)runs);
}

INSTANTIATE_TEST_SUITE_P(Modes, JournalPowerCut, testing::ValuesIn(all_cases()),
                         [](const testing::TestParamInfo<Case>& info) {
                           std::string name = info.param.mode.name;
                           std::ranges::replace_if(name, [](char c) { return !std::isalnum(c); }, '_');
                           return name + "_seed" + std::to_string(info.param.seed);
                         });

}  // namespace
