// What a synchronise, an unmount and the commit timer promise on a device
// with a volatile write cache, through the module's own device callbacks
// (its flush function included) over the block-device resource:
//
// - every flush interval holds writes to the journal's record area or writes
//   home, never both, so a record is on the medium before any home write of
//   its bytes and the home writes before the record area is reset; a
//   synchronise and an unmount answer only after a flush that follows their
//   last write;
// - a power cut at any device write of a script of changes, with the writes
//   since the last flush lost or kept in any subset, recovers at the next
//   load to the tree of the last acknowledged synchronise or a later one.
//
// NTFS_POWERCUT_SEEDS sets the seeds of the cache modes (default 1);
// NTFS_MODULE_CUT_STRIDE cuts at every n-th write only (default 5; 1 for all).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dispatch/manual_clock.h"
#include "engine_seam.h"
#include "fixture.h"
#include "fskit/errors.h"
#include "journal/journal.h"
#include "module_fixture.h"
#include "ntfs_file_system.h"
#include "oslog/log_capture.h"
#include "powercut_device.h"
#include "recording_device.h"
#include "volume_patch.h"
#include "writable_volume.h"

namespace fsmodule {
namespace {

using namespace std::chrono_literals;

constexpr const char* kFixture = "geom-512-4k";
constexpr uint64_t kBlockSize = 512;

// The block-device resource over one of the engine tests' devices, so that
// the module's device callbacks reach a device that records or loses power.
class EngineDeviceResource final : public fskit::BlockDeviceResource {
 public:
  EngineDeviceResource(ntfs_core::BlockDevice& device, uint64_t size) : device_(device), size_(size) {}

  const std::string& bsdName() const override { return name_; }
  uint64_t blockSize() const override { return kBlockSize; }
  uint64_t blockCount() const override { return size_ / kBlockSize; }
  bool isWritable() const override { return true; }

  foundation::Result<size_t> read(void* into, uint64_t startingAt, size_t length) override {
    const size_t n = clip(startingAt, length);
    if (n == 0) return n;
    return result(device_.read(startingAt, static_cast<uint8_t*>(into), n), n);
  }
  foundation::Result<size_t> write(const void* from, uint64_t startingAt, size_t length) override {
    const size_t n = clip(startingAt, length);
    if (n == 0) return n;
    return result(device_.write(startingAt, static_cast<const uint8_t*>(from), n), n);
  }
  foundation::Status flush() override {
    if (const int32_t rc = device_.flush(); rc != 0) return foundation::failure(fskit::errorForPOSIXError(rc));
    return {};
  }

 private:
  size_t clip(uint64_t offset, size_t length) const {
    return offset >= size_ ? 0 : size_t(std::min<uint64_t>(length, size_ - offset));
  }
  static foundation::Result<size_t> result(int32_t rc, size_t n) {
    if (rc != 0) return foundation::failure(fskit::errorForPOSIXError(rc));
    return n;
  }

  ntfs_core::BlockDevice& device_;
  uint64_t size_;
  std::string name_ = "disk9s1";
};

// Path -> contents ("<dir>" for a directory) of everything below the root,
// the volume's own files and the journal file left out.
using Tree = std::map<std::string, std::string>;

void walk(Engine& engine, uint64_t directory, const std::string& prefix, Tree& out) {
  auto entries = engine.readDirectory(directory);
  if (!entries) {
    out[prefix + "<error>"] = entries.error().description;
    return;
  }
  for (const auto& e : *entries) {
    if (e.name == "." || e.name == ".." || e.name.starts_with("$") || e.name == ".varnontfs-journal") continue;
    const std::string path = prefix + e.name;
    if (e.stat.kind == NTFS_KIND_DIRECTORY) {
      out[path] = "<dir>";
      walk(engine, e.stat.record, path + "/", out);
      continue;
    }
    std::string data(e.stat.size, '\0');
    auto got = engine.read(e.stat.record, 0, std::span(reinterpret_cast<uint8_t*>(data.data()), data.size()));
    out[path] = got ? data.substr(0, *got) : "<unreadable>";
  }
}

Tree treeOf(Engine& engine) {
  Tree out;
  walk(engine, Engine::rootRecord(), "", out);
  return out;
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = uint8_t(i * 31 + seed + i / 4096);
  return bytes;
}

foundation::Status synchronize(NTFSVolume& v) {
  module_test::Awaited<void> done("synchronize");
  v.synchronize(fskit::SyncFlag::wait, done.reply());
  return done.get();
}

foundation::Status unmount(NTFSVolume& v) {
  module_test::Awaited<void> done("unmount");
  v.unmount(done.reply());
  return done.get();
}

foundation::Result<uint64_t> recordOf(Engine& engine, uint64_t parent, const std::string& name) {
  auto found = engine.lookup(parent, name);
  if (!found) return foundation::failure(found.error());
  return found->record;
}

foundation::Status createWith(Engine& engine, uint64_t parent, const std::string& name,
                              const std::vector<uint8_t>& data) {
  auto made = engine.create(parent, name, false);
  if (!made) return foundation::failure(made.error());
  return engine.write(made->record, 0, data);
}

// A step of the script. A synchronise (fsync) acknowledges: an application
// relies on its answer. The unmount answers after a flush too, but succeeds
// even when the clean mark could not be made, so it promises nothing.
enum class Answer { change, acknowledges, ends };

struct Step {
  const char* name;
  std::function<foundation::Status(NTFSVolume&, dispatch::ManualClock&)> run;
  Answer answer = Answer::change;
};

const std::vector<Step>& script() {
  const uint64_t root = Engine::rootRecord();
  static const std::vector<Step> steps = {
      {"mkdir", [root](NTFSVolume& v, auto&) { return foundation::Status(v.engine().create(root, "docs", true).map([](auto) {})); }},
      {"small file", [root](NTFSVolume& v, auto&) -> foundation::Status {
         auto docs = recordOf(v.engine(), root, "docs");
         if (!docs) return foundation::failure(docs.error());
         return createWith(v.engine(), *docs, "a.txt", pattern(3000, 1));
       }},
      {"fsync", [](NTFSVolume& v, auto&) { return synchronize(v); }, Answer::acknowledges},
      // Larger than a staged piece: its data goes straight to the device.
      {"large file", [root](NTFSVolume& v, auto&) { return createWith(v.engine(), root, "big.bin", pattern(256 << 10, 2)); }},
      {"rename", [root](NTFSVolume& v, auto&) -> foundation::Status {
         auto docs = recordOf(v.engine(), root, "docs");
         if (!docs) return foundation::failure(docs.error());
         return v.engine().rename(*docs, "a.txt", *docs, "b.txt");
       }},
      {"timer commit", [](NTFSVolume&, dispatch::ManualClock& clock) -> foundation::Status {
         clock.advance(1s);
         return {};
       }},
      {"second file", [root](NTFSVolume& v, auto&) -> foundation::Status {
         auto docs = recordOf(v.engine(), root, "docs");
         if (!docs) return foundation::failure(docs.error());
         return createWith(v.engine(), *docs, "c.txt", pattern(100, 3));
       }},
      {"fsync", [](NTFSVolume& v, auto&) { return synchronize(v); }, Answer::acknowledges},
      {"remove large", [root](NTFSVolume& v, auto&) { return v.engine().remove(root, "big.bin"); }},
      {"append", [root](NTFSVolume& v, auto&) -> foundation::Status {
         auto docs = recordOf(v.engine(), root, "docs");
         if (!docs) return foundation::failure(docs.error());
         auto b = recordOf(v.engine(), *docs, "b.txt");
         if (!b) return foundation::failure(b.error());
         return v.engine().write(*b, 3000, pattern(2000, 4));
       }},
      {"another large file", [root](NTFSVolume& v, auto&) { return createWith(v.engine(), root, "big2.bin", pattern(160 << 10, 5)); }},
      {"fsync", [](NTFSVolume& v, auto&) { return synchronize(v); }, Answer::acknowledges},
      {"rename directory", [root](NTFSVolume& v, auto&) { return v.engine().rename(root, "docs", root, "papers"); }},
      // Quiet long enough for the timer to commit and mark the volume clean.
      {"quiet", [](NTFSVolume&, dispatch::ManualClock& clock) -> foundation::Status {
         clock.advance(5s);
         return {};
       }},
      {"late file", [root](NTFSVolume& v, auto&) { return createWith(v.engine(), root, "late.txt", pattern(700, 6)); }},
      {"fsync", [](NTFSVolume& v, auto&) { return synchronize(v); }, Answer::acknowledges},
      {"late change", [root](NTFSVolume& v, auto&) { return v.engine().rename(root, "late.txt", root, "later.txt"); }},
      {"unmount", [](NTFSVolume& v, auto&) { return unmount(v); }, Answer::ends},
  };
  return steps;
}

class Durability : public ::testing::Test {
 protected:
  void SetUp() override {
    seam::reset();
    shared::WriteSettings s;
    s.writeAll = true;
    container.writeSettings(s);
    image = ntfs_test::journaled_image(kFixture);
  }
  void TearDown() override { dispatch::Queue::global(dispatch::Qos::userInitiated).drain(); }

  // Loads the volume over the device through the module, writable.
  std::shared_ptr<NTFSVolume> load(ntfs_core::BlockDevice& device) {
    auto resource = std::make_shared<EngineDeviceResource>(device, image.size());
    auto v = fileSystem.load(resource, {});
    EXPECT_TRUE(v) << (v ? "" : v.error().description);
    if (!v) return nullptr;
    EXPECT_TRUE((*v)->writable());
    return *v;
  }

  // The sweep's loads and failed commits log; nothing of it is judged here.
  oslog::LogCapture quiet;
  module_test::TemporaryContainer container;
  NTFSFileSystem fileSystem;
  std::vector<uint8_t> image;
};

#define REQUIRE_IMAGE()                                                               \
  do {                                                                                \
    if (image.empty()) {                                                              \
      if (module_test::underCI()) FAIL() << "fixture or ntfs-3g tools missing";       \
      GTEST_SKIP() << "fixture or ntfs-3g tools missing";                             \
    }                                                                                 \
  } while (0)

using Recording = ntfs_test::RecordingDevice<ntfs_test::MemoryDevice>;

// Where the journal file lies on the device: its record area and its session
// block, as device byte ranges.
struct JournalArea {
  std::vector<std::pair<uint64_t, uint64_t>> records;  // [start, end)
  uint64_t sessionBlock = 0;
};

JournalArea journalArea(const std::vector<uint8_t>& image) {
  JournalArea area;
  auto m = ntfs_test::open_memory(image, false);
  if (!m) return area;
  auto file = m->volume->find_journal_file();
  if (!file) return area;
  const uint64_t capacity = ntfs_core::journal::record_capacity(file->extents);
  for (const auto& piece : ntfs_core::journal::pieces(file->extents, 0, capacity))
    area.records.emplace_back(piece.device_offset, piece.device_offset + piece.length);
  area.sessionBlock = ntfs_core::journal::pieces(file->extents, capacity, 1)[0].device_offset;
  return area;
}

enum class Place { records, sessionBlock, home };

Place placeOf(const JournalArea& area, const ntfs_test::DeviceEvent& e) {
  if (e.offset == area.sessionBlock) return Place::sessionBlock;
  for (const auto& [start, end] : area.records)
    if (e.offset < end && e.offset + e.length > start) return Place::records;
  return Place::home;
}

TEST_F(Durability, JournalOrderHoldsOnTheMediumAndAnswersFollowAFlush) {
  REQUIRE_IMAGE();
  dispatch::ManualClock clock;
  Recording device(std::make_unique<ntfs_test::MemoryDevice>(image), true);
  auto v = load(device);
  ASSERT_TRUE(v);
  // Steps whose answer must follow a flush: [first event, last event).
  std::vector<std::pair<std::string, std::pair<size_t, size_t>>> answered;
  for (const auto& step : script()) {
    const size_t before = device.events().size();
    auto r = step.run(*v, clock);
    ASSERT_TRUE(r) << step.name << ": " << r.error().description;
    if (step.answer != Answer::change) answered.push_back({step.name, {before, device.events().size()}});
  }
  v.reset();

  const JournalArea area = journalArea(device.inner().image());
  ASSERT_FALSE(area.records.empty());
  const auto& events = device.events();
  bool records = false, home = false;
  size_t journaled = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].kind == ntfs_test::DeviceEvent::Flush) {
      records = home = false;
      continue;
    }
    const Place place = placeOf(area, events[i]);
    records |= place == Place::records;
    home |= place == Place::home;
    journaled += place == Place::records;
    ASSERT_FALSE(records && home) << "event " << i << " " << events[i]
                                  << ": the journal's records and home writes share a flush interval";
  }
  EXPECT_GT(journaled, 6u);  // records and resets of several commits

  for (const auto& [name, span] : answered) {
    SCOPED_TRACE(name);
    ASSERT_GT(span.second, span.first) << "answered without touching the device";
    EXPECT_EQ(events[span.second - 1], ntfs_test::flush_event());
  }
  // The volume is clean and whole as the medium holds it.
  auto after = ntfs_test::open_memory(device.inner().image(), false);
  ASSERT_TRUE(after);
  auto checked = after->volume->check();
  ASSERT_TRUE(checked) << checked.error().text();
  EXPECT_TRUE(checked->first.is_clean()) << ntfs_test::describe(checked->first);
}

uint64_t cutStride() {
  const char* knob = std::getenv("NTFS_MODULE_CUT_STRIDE");
  return knob ? std::max<uint64_t>(1, std::strtoull(knob, nullptr, 10)) : 5;
}

class DurabilityPowerCut : public Durability, public ::testing::WithParamInterface<ntfs_test::PowerCutMode> {};

TEST_P(DurabilityPowerCut, EveryCutRecoversToAnAcknowledgedStateOrLater) {
  REQUIRE_IMAGE();
  // The tree before the script and after each step (states[i + 1]: once
  // step i is done).
  std::vector<Tree> states;
  uint64_t writes = 0;
  {
    dispatch::ManualClock clock;
    ntfs_test::PowerCutDevice device(image, GetParam().options);
    auto v = load(device);
    ASSERT_TRUE(v);
    const uint64_t loaded = device.writes;
    states.push_back(treeOf(v->engine()));
    for (const auto& step : script()) {
      auto r = step.run(*v, clock);
      ASSERT_TRUE(r) << step.name << ": " << r.error().description;
      states.push_back(treeOf(v->engine()));
    }
    writes = device.writes - loaded;
  }
  ASSERT_EQ(states.size(), script().size() + 1);

  const uint64_t stride = cutStride();
  uint64_t cuts = 0;
  for (uint64_t seed = 0; seed < ntfs_test::powercut_seeds(); ++seed) {
    for (uint64_t n = seed % stride; n <= writes; n += stride) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << ", cut after write " << n << " of " << writes);
      auto options = GetParam().options;
      options.seed = seed * 1000 + n;
      ntfs_test::PowerCutDevice device(image, options);
      size_t acknowledged = 0, reached = 0;
      {
        dispatch::ManualClock clock;
        auto v = load(device);
        ASSERT_TRUE(v);
        device.cut_after(n);
        for (size_t i = 0; i < script().size(); ++i) {
          reached = i + 1;
          if (!script()[i].run(*v, clock)) break;
          if (script()[i].answer == Answer::acknowledges) acknowledged = i + 1;
        }
      }
      if (!device.dead()) continue;
      ++cuts;
      ntfs_test::PowerCutDevice after(device.persisted());
      {
        dispatch::ManualClock clock;
        auto v = load(after);
        ASSERT_TRUE(v) << "the next load did not recover";
        const Tree tree = treeOf(v->engine());
        bool found = false;
        for (size_t j = acknowledged; j <= reached && !found; ++j) found = tree == states[j];
        EXPECT_TRUE(found) << "recovered to no state from step " << acknowledged << " to " << reached;
        ASSERT_TRUE(unmount(*v));
      }
      auto recovered = ntfs_test::open_memory(after.visible(), false);
      ASSERT_TRUE(recovered);
      auto checked = recovered->volume->check();
      ASSERT_TRUE(checked) << checked.error().text();
      EXPECT_TRUE(checked->first.is_clean()) << ntfs_test::describe(checked->first);
    }
  }
  EXPECT_GT(cuts, 5u);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, DurabilityPowerCut,
    ::testing::Values(ntfs_test::PowerCutMode{"volatile_cache", {.flush_support = true, .volatile_cache = true}},
                      ntfs_test::PowerCutMode{"volatile_cache_torn",
                                              {.flush_support = true, .volatile_cache = true, .tear = true}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fsmodule
