// The Engine on real volumes: its typed reading methods, the error mapping
// and its log line, the changing methods' arguments, and the commit timer
// driven by a manual clock.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

#include "dispatch/manual_clock.h"
#include "engine.h"
#include "engine_error.h"
#include "engine_seam.h"
#include "fskit/errors.h"
#include "module_fixture.h"
#include "oslog/log_capture.h"

namespace fsmodule {
namespace {

using namespace std::chrono_literals;

// Each test opens the engine on a copy of a fixture volume and scripts single library calls by
// name through the seam. The seam is a set of free functions, so its answers and call counts do
// not belong to a test object. They are reset on both sides of each test, or a scripted failure
// would reach the next one.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { seam::reset(); }
  void TearDown() override { seam::reset(); }

  // A failed open is recorded as a non-fatal failure and comes back as null, because a fatal
  // ASSERT cannot be used in a function that returns a value. Callers must therefore check the
  // pointer before using it.
  std::shared_ptr<Engine> open(const module_test::VolumeCopy& copy, bool writable = false) {
    auto engine = Engine::open(copy.device(writable));
    EXPECT_TRUE(engine) << engine.error().description;
    if (!engine) return nullptr;
    (*engine)->tally().drain();  // the open's own reads
    return *engine;
  }
};

// Several codes share one error: -3, -6, -12 and -100 all become EIO, and -1 and -10 both become
// EINVAL. The engine code cannot be recovered from the mapped error.
TEST(EngineErrors, EveryCodeHasItsError) {
  struct Row {
    int32_t code;
    std::string_view domain;
    int error;
  };
  const std::string_view posix = foundation::kPOSIXErrorDomain;
  const Row rows[] = {
      {-11, posix, EROFS},  {-10, posix, EINVAL},    {-1, posix, EINVAL}, {-9, posix, ENOSPC},
      {-8, posix, ENOTEMPTY}, {-7, posix, EEXIST},   {-5, posix, ENOENT}, {-4, posix, ENOTSUP},
      {-3, posix, EIO},     {-6, posix, EIO},        {-12, posix, EIO},   {-100, posix, EIO},
      {-2, fskit::kErrorDomain, fskit::kErrorResourceUnrecognized},
  };
  // The code is streamed into both expectations because a failing row could not be told from the
  // others otherwise.
  for (const Row& r : rows) {
    const foundation::Error e = errorForEngineCode(r.code);
    EXPECT_EQ(e.domain, r.domain) << r.code;
    EXPECT_EQ(e.code, r.error) << r.code;
  }
}

TEST_F(EngineTest, ReadingMethodsOnThePopulatedVolume) {
  REQUIRE_FIXTURE("populated");
  module_test::VolumeCopy copy("populated");
  auto engine = open(copy);
  ASSERT_TRUE(engine);
  // Other tests pass this record as a literal 5 to ntfs_stat and remove, so they depend on this
  // value.
  EXPECT_EQ(Engine::rootRecord(), 5u);

  auto plain = engine->lookup(Engine::rootRecord(), "plain");
  ASSERT_TRUE(plain);
  auto hello = engine->lookup(plain->record, "hello.txt");
  ASSERT_TRUE(hello);
  // With room for 64 bytes and a file of 13, the count returned must be the bytes read, not the
  // size of the buffer.
  std::vector<uint8_t> bytes(64);
  auto got = engine->read(hello->record, 0, bytes);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 13u);
  // No buffer is no bytes, not an argument fault.
  auto none = engine->read(hello->record, 0, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);

  auto links = engine->lookup(Engine::rootRecord(), "links");
  ASSERT_TRUE(links);
  auto rel = engine->lookup(links->record, "rel-file");
  ASSERT_TRUE(rel);
  // A failed read turns into an empty string here, which fails the comparison instead of reaching
  // into an error result.
  EXPECT_EQ(engine->readLink(rel->record).value_or(""), "target.txt");

  auto streamsDir = engine->lookup(Engine::rootRecord(), "streams");
  ASSERT_TRUE(streamsDir);
  auto file = engine->lookup(streamsDir->record, "file.txt");
  ASSERT_TRUE(file);
  auto streams = engine->streams(file->record);
  ASSERT_TRUE(streams);
  ASSERT_EQ(streams->size(), 4u);
  // The argument 1000 exceeds the stream's 13 bytes, and the result is not padded up to it. Below,
  // 0 is accepted for a stream that has no bytes.
  auto small = engine->readStream(file->record, "small", 1000);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->size(), 13u);
  auto empty = engine->readStream(file->record, "empty", 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // hello.txt was found in this directory above, so an empty listing would contradict the lookup.
  auto listing = engine->readDirectory(plain->record);
  ASSERT_TRUE(listing);
  EXPECT_FALSE(listing->empty());
}

TEST_F(EngineTest, NotFoundIsNotLoggedOtherFailuresAre) {
  REQUIRE_FIXTURE("populated");
  module_test::VolumeCopy copy("populated");
  auto engine = open(copy);
  ASSERT_TRUE(engine);
  // Capturing starts after the open, so lines logged while opening cannot disturb the empty check
  // below.
  oslog::LogCapture capture;
  auto missing = engine->lookup(Engine::rootRecord(), "no such name");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(foundation::kPOSIXErrorDomain, ENOENT));
  EXPECT_TRUE(capture.entries().empty());

  // The scripted answer overrides a name that does exist on this volume, so the failure can only
  // come from the seam.
  seam::answer("ntfs_lookup", {NTFS_E_CORRUPT, "Corrupt(\"stale directory entry\")"});
  auto stale = engine->lookup(Engine::rootRecord(), "plain");
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().is(foundation::kPOSIXErrorDomain, EIO));
  EXPECT_EQ(module_test::messagesOf(capture, kEngineErrorLog),
            std::vector<std::string>{"engine error -3: Corrupt(\"stale directory entry\")"});
  // Index 0 is the corrupt lookup only because the earlier miss logged nothing.
  EXPECT_EQ(capture.entries().at(0).level, oslog::Level::error);
}

TEST_F(EngineTest, ArgumentFaultDoesNotLogAnEarlierText) {
  REQUIRE_FIXTURE("populated");
  module_test::VolumeCopy copy("populated");
  auto engine = open(copy);
  ASSERT_TRUE(engine);
  // An earlier failure on this thread leaves its text behind.
  seam::answer("ntfs_stat", {NTFS_E_DEVICE, "Device(77)"});
  NtfsStat stat{};
  // Calling the library directly leaves "Device(77)" behind without passing through the Engine's
  // own error handling.
  ASSERT_EQ(ntfs_stat(engine->handle(), 5, &stat), NTFS_E_DEVICE);
  // A link target longer than the buffer is an argument fault without text.
  seam::answer("ntfs_read_link", {NTFS_E_ARGUMENT, ""});
  oslog::LogCapture capture;
  auto target = engine->readLink(64);
  ASSERT_FALSE(target);
  EXPECT_TRUE(target.error().is(foundation::kPOSIXErrorDomain, EINVAL));
  // An empty text gets the fallback wording. Had the engine picked up the text left by ntfs_stat,
  // the line would say "Device(77)".
  EXPECT_EQ(module_test::messagesOf(capture, kEngineErrorLog),
            std::vector<std::string>{"engine error -1: argument fault"});
}

TEST_F(EngineTest, ChangingMethodsCountAndPassTimesBefore1970) {
  REQUIRE_FIXTURE("state-base");
  module_test::VolumeCopy copy("state-base");
  auto engine = open(copy, true);
  ASSERT_TRUE(engine);
  // All four changes are scripted to succeed, so the test checks the arguments and counts without
  // depending on what record 64 is.
  for (auto f : {"ntfs_set_times", "ntfs_set_size", "ntfs_write", "ntfs_remove"})
    seam::answer(f, {0, ""});
  // Nanoseconds must reach the library in the range 0 to 999,999,999. {10, -1} is one nanosecond
  // before 10 s and so becomes 9 s and 999,999,999 ns, while {-86400, 5} is already in range and
  // keeps its negative seconds. The absent middle time must stay absent and not turn into zero.
  ASSERT_TRUE(engine->setTimes(64, fskit::TimeSpec{-86400, 5}, std::nullopt,
                               fskit::TimeSpec{10, -1}));
  const auto times = seam::lastTimes();
  ASSERT_TRUE(times.created);
  EXPECT_EQ(times.created->sec, -86400);
  EXPECT_EQ(times.created->nsec, 5u);
  EXPECT_FALSE(times.modified);
  ASSERT_TRUE(times.accessed);
  EXPECT_EQ(times.accessed->sec, 9);
  EXPECT_EQ(times.accessed->nsec, 999'999'999u);
  ASSERT_TRUE(engine->setSize(64, 10));
  ASSERT_TRUE(engine->write(64, 0, {}));
  ASSERT_TRUE(engine->remove(5, "readme.txt"));
  // Names come out in alphabetical order, not call order: remove ran last but is listed first.
  EXPECT_EQ(engine->tally().drain(), "op.remove=1 op.setSize=1 op.setTimes=1 op.write=1");

  // This replaces the success scripted above for the same function, so the second setSize fails.
  seam::answer("ntfs_set_size", {NTFS_E_NO_SPACE, "NoSpace"});
  auto full = engine->setSize(64, 1 << 30);
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().is(foundation::kPOSIXErrorDomain, ENOSPC));
}

TEST_F(EngineTest, WithoutJournalThereIsNoTimer) {
  REQUIRE_FIXTURE("state-base");
  module_test::VolumeCopy copy("state-base");
  auto engine = open(copy, true);
  ASSERT_TRUE(engine);
  seam::answer("ntfs_enable_journal", {NTFS_E_READ_ONLY, seam::notSafe("writes are not enabled")});
  oslog::LogCapture capture;
  // A refused journal shows only as false: no timer is created and, unlike a failed lookup, no
  // line is logged.
  EXPECT_FALSE(engine->enableJournal());
  EXPECT_FALSE(engine->hasCommitTimer());
  EXPECT_TRUE(capture.entries().empty());
}

TEST_F(EngineTest, CommitTimerCommitsEverySecondAndMarksCleanOncePerQuietPeriod) {
  REQUIRE_FIXTURE("state-base");
  module_test::VolumeCopy copy("state-base");
  // The engine is never handed this clock, yet its timer follows it, so the clock must exist
  // before enableJournal creates the timer. Being declared first, it is also destroyed after the
  // engine.
  dispatch::ManualClock clock;
  auto engine = open(copy, true);
  ASSERT_TRUE(engine);
  for (auto f : {"ntfs_enable_journal", "ntfs_commit", "ntfs_mark_clean", "ntfs_write"})
    seam::answer(f, {0, ""});
  oslog::LogCapture capture;
  ASSERT_TRUE(engine->enableJournal());
  ASSERT_TRUE(engine->hasCommitTimer());
  EXPECT_EQ(engine->commitTimer()->interval(), 1s);
  EXPECT_EQ(engine->commitTimer()->leeway(), 200ms);

  clock.advance(500ms);
  ASSERT_TRUE(engine->write(64, 0, {}));  // T = 0.5 s
  clock.advance(500ms);                   // tick at 1 s
  EXPECT_EQ(seam::calls("ntfs_commit"), 1u);
  EXPECT_EQ(seam::calls("ntfs_mark_clean"), 0u);
  clock.advance(2s);                      // ticks at 2 s and 3 s: 2.5 s quiet
  EXPECT_EQ(seam::calls("ntfs_commit"), 3u);
  EXPECT_EQ(seam::calls("ntfs_mark_clean"), 0u);
  clock.advance(1s);                      // tick at 4 s: 3.5 s quiet
  EXPECT_EQ(seam::calls("ntfs_mark_clean"), 1u);
  // Ticks at 5 to 9 s add five commits, 4 + 5 = 9. The quiet period has already had its clean
  // mark, so that count stays at 1.
  clock.advance(5s);
  EXPECT_EQ(seam::calls("ntfs_commit"), 9u);
  EXPECT_EQ(seam::calls("ntfs_mark_clean"), 1u);

  // Tally lines: the write and the clean mark each show up once, then
  // nothing (empty tallies log no line).
  EXPECT_EQ(module_test::messagesOf(capture, kTallyLog),
            (std::vector<std::string>{"tally op.write=1", "tally clean=1"}));
  for (const auto& e : capture.entries()) {
    if (e.format == kTallyLog) {
      EXPECT_EQ(e.level, oslog::Level::debug);
    }
  }

  // A failing commit and clean mark are logged with the engine's text.
  seam::answer("ntfs_commit", {NTFS_E_DEVICE, "Device(5)"});
  seam::answer("ntfs_mark_clean", {NTFS_E_DEVICE, "Device(5)"});
  // This write at 9 s opens a new quiet period. The ticks at 10, 11, 12 and 13 s each log a failed
  // commit, and the failed clean mark is logged once.
  ASSERT_TRUE(engine->write(64, 0, {}));
  capture.clear();
  clock.advance(4s);
  EXPECT_EQ(module_test::messagesOf(capture, kCommitFailedLog).size(), 4u);
  EXPECT_EQ(module_test::messagesOf(capture, kMarkCleanFailedLog),
            std::vector<std::string>{"mark clean failed: Device(5)"});

  // Once the engine is gone, no tick runs.
  const size_t commits = seam::calls("ntfs_commit");
  // The timer must end with the engine. Three more ticks would fall due in the next 3 s and raise
  // the count if it survived.
  engine.reset();
  clock.advance(3s);
  EXPECT_EQ(seam::calls("ntfs_commit"), commits);
}

TEST_F(EngineTest, TickLogsTheDeviceTally) {
  REQUIRE_FIXTURE("state-base");
  module_test::VolumeCopy copy("state-base");
  auto engine = open(copy, true);
  ASSERT_TRUE(engine);
  seam::answer("ntfs_commit", {0, ""});
  engine->tally().drain();
  std::vector<uint8_t> block(512);
  ASSERT_EQ(deviceReadCallback(&engine->reader(), 0, block.data(), 512), 0);
  ASSERT_EQ(deviceReadCallback(&engine->reader(), 512, block.data(), 512), 0);
  // A write of 512 bytes is reported as dev.writeKB=1, so half a kilobyte does not show as 0.
  ASSERT_EQ(deviceWriteCallback(&engine->reader(), 0, block.data(), 512), 0);
  Idle idle;
  oslog::LogCapture capture;
  commitTick(engine->handle(), idle, engine->tally());
  // The first tick emptied the tally, so this one has nothing to report and the log keeps a single
  // line.
  commitTick(engine->handle(), idle, engine->tally());
  EXPECT_EQ(module_test::messagesOf(capture, kTallyLog),
            std::vector<std::string>{"tally dev.read=2 dev.write=1 dev.writeKB=1"});
}

}  // namespace
}  // namespace fsmodule
