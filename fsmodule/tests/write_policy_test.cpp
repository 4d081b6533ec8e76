// The write policy's flow with scripted engine answers on a real volume: the
// order of its checks, the classification of refusal texts, recovery,
// the journal and clean mark, repair requests, and the background repair
// with its status file, including a second load while a repair runs.
#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "background_repair.h"
#include "engine_error.h"
#include "engine_seam.h"
#include "foundation/date.h"
#include "module_fixture.h"
#include "ntfs_file_system.h"
#include "oslog/log_capture.h"
#include "volume_uuid.h"
#include "write_policy.h"

namespace fsmodule {
namespace {

using shared::ReadOnlyReason;

// Every test runs with the clock pinned here, so expiry checks and the "updated" field of the
// status file come out exact: kNow - 1 has passed, kNow + 1 is still ahead.
constexpr double kNow = 1'700'000'000.0;
// Must be the UUID of the state-base fixture itself: the tests that load the volume find its
// status file under this key, and settings entries apply to it only when stored under the same
// text.
const foundation::UUID kUUID = shared::volumeUUID(0xe352a8b02de65ecbull);

// Needs no volume: both refusal texts go in as plain strings. The expected precedence is the
// recover text first, then the enable text, then other.
TEST(ClassifyRefusal, PhrasesInOrderRecoverTextFirst) {
  struct Row {
    std::string_view enable, recover;
    ReadOnlyReason reason;
  };
  const Row rows[] = {
      {"", "NotSafeToWrite(\"log file is in use\")", ReadOnlyReason::windowsLogInUse},
      {"", "NotSafeToWrite(\"Windows is hibernated\")", ReadOnlyReason::windowsHibernated},
      {"", "NotSafeToWrite(\"interrupted without a journal: needs repair\")",
       ReadOnlyReason::needsRepair},
      {"", "NotSafeToWrite(\"volume was marked dirty by another system\")",
       ReadOnlyReason::markedDirty},
      {"", "NotSafeToWrite(\"volume has pending maintenance\")", ReadOnlyReason::markedDirty},
      {"", "NotSafeToWrite(\"unsupported NTFS version\")", ReadOnlyReason::unsupported},
      {"", "NotSafeToWrite(\"$MFT is not fully initialized\")", ReadOnlyReason::unsupported},
      // The recover text decides over the enable text.
      {"NotSafeToWrite(\"volume was marked dirty by another system\")",
       "NotSafeToWrite(\"interrupted outside a journal session: needs repair\")",
       ReadOnlyReason::needsRepair},
      // Without a phrase in the recover text, the enable text decides.
      {"NotSafeToWrite(\"Windows is hibernated\")", "Device(5)", ReadOnlyReason::windowsHibernated},
      // The first phrase of the table wins within one text.
      {"", "hibernated and log file is in use", ReadOnlyReason::windowsLogInUse},
      // Case-sensitive; and the kind name alone is no phrase.
      {"", "Needs Repair", ReadOnlyReason::other},
      {"Unsupported(\"journal file layout\")", "Device(5)", ReadOnlyReason::other},
      {"", "", ReadOnlyReason::other},
  };
  // The recover text is printed on a failure to tell the rows apart, since all of them share this
  // one expectation.
  for (const Row& r : rows) EXPECT_EQ(classifyRefusal(r.enable, r.recover), r.reason) << r.recover;
}

// Each test scripts the engine's answers through the seam, then runs either the decision alone on
// an opened engine or a whole load through the file system. The scripts are shared state outside
// the object, which is why both SetUp and TearDown clear them.
class WritePolicyTest : public ::testing::Test {
 protected:
  // Without the fixture on disk, copy stays empty, so a test has to pass REQUIRE_FIXTURE before it
  // calls engine() or load(), which both dereference it.
  void SetUp() override {
    seam::reset();
    if (!module_test::hasFixture("state-base")) return;
    copy.emplace("state-base");
  }
  // The drain comes before the reset so that a repair still queued finishes with the answers its
  // test scripted, and while the container and the pinned clock still exist.
  void TearDown() override {
    dispatch::Queue::global(dispatch::Qos::userInitiated).drain();
    seam::reset();
  }

  // The flag sets only what the device reports; the volume copy is the same. Each call opens a
  // fresh engine, and a failed open is recorded as a test failure and gives null.
  std::shared_ptr<Engine> engine(bool writable) {
    auto e = Engine::open(copy->device(writable));
    EXPECT_TRUE(e);
    return e ? *e : nullptr;
  }

  // Allows writing for all volumes through the settings file, with no entry for this UUID and no
  // marker on the volume, so that a test gets past the permission check and reaches the engine's
  // answers.
  void grant() {
    shared::WriteSettings s;
    s.writeAll = true;
    container.writeSettings(s);
  }

  // Takes the full path of a mount request and waits for its reply, so the result includes what a
  // load does around the decision: the status file, the start of a repair and the busy check.
  foundation::Result<std::shared_ptr<NTFSVolume>> load(bool writable) {
    module_test::Awaited<std::shared_ptr<fskit::Volume>> awaited("load");
    fileSystem.loadResource(copy->device(writable), {}, awaited.reply());
    auto r = awaited.get();
    if (!r) return tl::unexpected(r.error());
    return std::dynamic_pointer_cast<NTFSVolume>(*r);
  }

  module_test::TemporaryContainer container;
  foundation::ScopedNow now{foundation::Date(kNow)};
  std::optional<module_test::VolumeCopy> copy;
  NTFSFileSystem fileSystem;
};

TEST_F(WritePolicyTest, ReadOnlyDeviceLooksAtNothingElse) {
  REQUIRE_FIXTURE("state-base");
  std::filesystem::create_directories(container.root());
  // Unparsable on purpose: reading it would log a complaint, so the exact message list below also
  // proves that the settings were never opened.
  std::ofstream(container.root() / "write-settings.json") << "{broken";
  auto e = engine(false);
  // Capturing starts after the engine is open, which keeps anything logged by the opening out of
  // the exact comparison.
  oslog::LogCapture capture;
  auto d = decideWritability(e->reader().device(), *e, kUUID);
  EXPECT_EQ(d, (WriteDecision{ReadOnlyReason::deviceReadOnly, std::nullopt}));
  // No name was looked up on the volume, so the markers were not consulted either.
  EXPECT_EQ(seam::calls("ntfs_lookup"), 0u);
  EXPECT_EQ(capture.messages(),
            std::vector<std::string>{"read-only disk9s1: the device is not writable"});
}

TEST_F(WritePolicyTest, MarkerAllowsWritingAndTheSettingsAreStillRead) {
  REQUIRE_FIXTURE("state-base");
  std::filesystem::create_directories(container.root());
  std::ofstream(container.root() / "write-settings.json") << "{broken";
  // A name in the root directory is enough to grant writing; its stat is left at the defaults.
  seam::plantName(Engine::rootRecord(), std::string(kWriteMarker), NtfsStat{});
  for (auto f : {"ntfs_enable_writes", "ntfs_enable_journal", "ntfs_mark_clean"})
    seam::answer(f, {0, ""});
  auto e = engine(true);
  oslog::LogCapture capture;
  EXPECT_EQ(decideWritability(e->reader().device(), *e, kUUID), WriteDecision{});
  // Only the start of the message is compared, because the rest carries details of the failed read
  // that this test does not fix.
  bool settingsRead = false;
  for (const auto& m : capture.messages())
    if (m.starts_with("cannot read write-settings.json")) settingsRead = true;
  EXPECT_TRUE(settingsRead);
  // The timer stands for a working journal: it is present after ntfs_enable_journal succeeds and
  // absent when that call fails, as JournalAndCleanMarkFailuresOnlyLog shows.
  EXPECT_TRUE(e->hasCommitTimer());
  EXPECT_EQ(e->tally().drain().find("op.markClean=1") != std::string::npos, true);
}

TEST_F(WritePolicyTest, PastGrantIsNotAllowedWithoutAskingTheEngine) {
  REQUIRE_FIXTURE("state-base");
  shared::WriteSettings s;
  // The grant ended one second before the pinned time, and the permanent flag is false, so nothing
  // in this entry allows writing.
  s.volumes[kUUID.uuidString()] = {"state-base", false, foundation::Date(kNow - 1), {}};
  // A permanent grant for a different volume, which must not carry over to this one.
  s.volumes["OTHER"] = {"other", true, {}, {}};
  container.writeSettings(s);
  auto e = engine(true);
  oslog::LogCapture capture;
  EXPECT_EQ(decideWritability(e->reader().device(), *e, kUUID),
            (WriteDecision{ReadOnlyReason::notAllowed, std::nullopt}));
  EXPECT_EQ(seam::calls("ntfs_enable_writes"), 0u);
  // The count of 2 includes the entry for OTHER. "all false" reports the writeAll switch, not the
  // entries, since OTHER's own flag is true.
  EXPECT_EQ(capture.messages(),
            std::vector<std::string>{"read-only disk9s1: not allowed by the user (" +
                                     kUUID.uuidString() + ", 2 known, all false)"});
}

TEST_F(WritePolicyTest, RefusalAndFailedRecovery) {
  REQUIRE_FIXTURE("state-base");
  grant();
  struct Row {
    std::string enable, recover;
    ReadOnlyReason reason;
  };
  // In the first row the two texts point to different reasons, and both the reason and the
  // reported detail follow the recover text. In the second neither holds a known phrase, so the
  // reason is other, yet the detail still carries the recover text.
  const Row rows[] = {
      {seam::notSafe("Windows is hibernated"),
       seam::notSafe("interrupted without a journal: needs repair"), ReadOnlyReason::needsRepair},
      {"Device(5)", "Corrupt(\"file record signature\")", ReadOnlyReason::other},
  };
  for (const Row& r : rows) {
    seam::answer("ntfs_enable_writes", {NTFS_E_READ_ONLY, r.enable});
    seam::answer("ntfs_recover", {NTFS_E_READ_ONLY, r.recover});
    // A new engine for each row, opened after the answers are replaced, so no state from the
    // previous decision is carried along.
    auto e = engine(true);
    oslog::LogCapture capture;
    EXPECT_EQ(decideWritability(e->reader().device(), *e, kUUID),
              (WriteDecision{r.reason, r.recover}));
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{"writes refused on disk9s1: " + r.enable,
                                                            "read-only disk9s1: " + r.recover}));
  }
}

// Recovery succeeds but the retry is refused. The text of that second refusal is kept as the
// detail but not classified: "Windows is hibernated" would otherwise give windowsHibernated.
TEST_F(WritePolicyTest, SecondRefusalAfterRecoveryIsOther) {
  REQUIRE_FIXTURE("state-base");
  grant();
  int enables = 0;
  // A script runs on each call, unlike a fixed answer, so the counter can give the first attempt
  // and the retry different texts.
  seam::script("ntfs_enable_writes", [&](VolumeHandle*) {
    ++enables;
    return std::optional<seam::Answer>(
        {NTFS_E_READ_ONLY, seam::notSafe(enables == 1 ? "volume is marked dirty" : "Windows is hibernated")});
  });
  seam::answer("ntfs_recover", {0, ""});
  auto e = engine(true);
  oslog::LogCapture capture;
  EXPECT_EQ(decideWritability(e->reader().device(), *e, kUUID),
            (WriteDecision{ReadOnlyReason::other, seam::notSafe("Windows is hibernated")}));
  // Two lines only: the second refusal reaches the caller through the decision and adds no message
  // of its own.
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{
                "writes refused on disk9s1: " + seam::notSafe("volume is marked dirty"),
                "recovered disk9s1 after an interrupted session"}));
}

TEST_F(WritePolicyTest, RecoveryThenWriting) {
  REQUIRE_FIXTURE("state-base");
  grant();
  int enables = 0;
  seam::script("ntfs_enable_writes", [&](VolumeHandle*) {
    // The first call is refused and the second succeeds, which makes the expected sequence enable,
    // recover, enable, journal, clean mark.
    return ++enables == 1 ? std::optional<seam::Answer>(
                                {NTFS_E_READ_ONLY, seam::notSafe("volume is marked dirty")})
                          : std::optional<seam::Answer>({0, ""});
  });
  for (auto f : {"ntfs_recover", "ntfs_enable_journal", "ntfs_mark_clean"}) seam::answer(f, {0, ""});
  auto e = engine(true);
  EXPECT_EQ(decideWritability(e->reader().device(), *e, kUUID), WriteDecision{});
  EXPECT_EQ(seam::calls("ntfs_recover"), 1u);
  EXPECT_EQ(seam::calls("ntfs_mark_clean"), 1u);
}

// Once writes are enabled, neither later step can take them back: the decision stays writable, and
// each failure leaves one log line, the journal's first.
TEST_F(WritePolicyTest, JournalAndCleanMarkFailuresOnlyLog) {
  REQUIRE_FIXTURE("state-base");
  grant();
  seam::answer("ntfs_enable_writes", {0, ""});
  seam::answer("ntfs_enable_journal", {NTFS_E_UNSUPPORTED, "Unsupported(\"journal file layout\")"});
  seam::answer("ntfs_mark_clean", {NTFS_E_DEVICE, "Device(5)"});
  auto e = engine(true);
  oslog::LogCapture capture;
  EXPECT_EQ(decideWritability(e->reader().device(), *e, kUUID), WriteDecision{});
  EXPECT_FALSE(e->hasCommitTimer());
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{"no journal on disk9s1: Unsupported(\"journal file layout\")",
                                      "engine error -6: Device(5)"}));
}

TEST_F(WritePolicyTest, RepairIsAskedForBySettingsOrMarker) {
  REQUIRE_FIXTURE("state-base");
  auto e = engine(true);
  // No settings file and no marker yet, so nothing asks for a repair.
  EXPECT_FALSE(shouldRepair(*e, kUUID));
  shared::WriteSettings s;
  // The repair request is independent of the write grant, which is false here. It runs until one
  // second after the pinned time.
  s.volumes[kUUID.uuidString()] = {"state-base", false, {}, foundation::Date(kNow + 1)};
  container.writeSettings(s);
  EXPECT_TRUE(shouldRepair(*e, kUUID));
  // The end time itself no longer counts: a request until kNow is over at kNow. The same engine
  // gives a new answer because the settings are read again on each call.
  s.volumes[kUUID.uuidString()].repairUntil = foundation::Date(kNow);
  container.writeSettings(s);
  EXPECT_FALSE(shouldRepair(*e, kUUID));
  // The marker has no end time and is enough even though the request in the settings has expired.
  seam::plantName(Engine::rootRecord(), std::string(kRepairMarker), NtfsStat{});
  EXPECT_TRUE(shouldRepair(*e, kUUID));
}

// A volume that needs repair, with the repair marker and an empty settings
// file, on a writable device.
void needsRepair() {
  // The write marker gets the decision past the permission check; without it the result would be
  // notAllowed and the engine's refusals would never be seen.
  seam::plantName(Engine::rootRecord(), std::string(kWriteMarker), NtfsStat{});
  seam::plantName(Engine::rootRecord(), std::string(kRepairMarker), NtfsStat{});
  seam::answer("ntfs_enable_writes", {NTFS_E_READ_ONLY, seam::notSafe("volume is marked dirty")});
  seam::answer("ntfs_recover",
               {NTFS_E_READ_ONLY, seam::notSafe("interrupted without a journal: needs repair")});
}

TEST_F(WritePolicyTest, BackgroundRepairWritesRunningThenItsOutcome) {
  REQUIRE_FIXTURE("state-base");
  container.writeSettings({});
  needsRepair();
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  // Holds the repair inside the engine call until the test releases it, so the running state can
  // be observed without a race. The lambda refers to locals of the test, so the repair has to end
  // before they go out of scope.
  seam::script("ntfs_repair", [&](VolumeHandle*) {
    std::unique_lock lock(m);
    // The predicate covers both a spurious wakeup and a release that happens before the repair
    // gets this far.
    cv.wait(lock, [&] { return release; });
    return std::optional<seam::Answer>(
        {NTFS_E_READ_ONLY, seam::notSafe("volume has errors that need chkdsk")});
  });
  oslog::LogCapture capture;
  // Returns while the repair is still blocked, which shows that a load does not wait for it.
  auto volume = load(true);
  ASSERT_TRUE(volume);
  EXPECT_FALSE((*volume)->writable());
  const std::string detail = seam::notSafe("interrupted without a journal: needs repair");
  // Already written when the load replies, stamped with the pinned time and carrying the recover
  // text as its detail.
  EXPECT_EQ(container.statusText(kUUID).value_or(""),
            "{\"detail\":\"NotSafeToWrite(\\\"interrupted without a journal: needs repair\\\")\","
            "\"name\":\"state-base\",\"reason\":\"needsRepair\",\"repair\":\"running\","
            "\"updated\":1700000000,\"writable\":false}");
  EXPECT_TRUE(RunningRepairs::shared().isRunning(kUUID));

  // A second load of the same volume while the repair holds its handle.
  auto second = load(true);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(foundation::kPOSIXErrorDomain, EBUSY));
  EXPECT_EQ(module_test::messagesOf(capture, kLoadRepairRunningLog),
            std::vector<std::string>{"load disk9s1: a repair of this volume is still running"});

  // Moves the clock by five seconds so that the outcome's stamp, 1700000005, differs from the one
  // written at the start.
  now.set(foundation::Date(kNow + 5));
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  volume->reset();  // the repair keeps the engine alive on its own
  // Has to follow the release: draining earlier would wait forever for a repair that is itself
  // waiting for this thread.
  dispatch::Queue::global(dispatch::Qos::userInitiated).drain();
  EXPECT_FALSE(RunningRepairs::shared().isRunning(kUUID));
  // The detail is now the repair's own refusal, while the reason stays the one found by the load.
  EXPECT_EQ(container.statusText(kUUID).value_or(""),
            "{\"detail\":\"NotSafeToWrite(\\\"volume has errors that need chkdsk\\\")\","
            "\"name\":\"state-base\",\"reason\":\"needsRepair\",\"repair\":\"failed\","
            "\"updated\":1700000005,\"writable\":false}");
  EXPECT_EQ(module_test::messagesOf(capture, kRepairingLog),
            std::vector<std::string>{"repairing disk9s1 in the background"});
  EXPECT_EQ(module_test::messagesOf(capture, kRepairOutcomeLog),
            std::vector<std::string>{"repair of disk9s1 failed: " +
                                     seam::notSafe("volume has errors that need chkdsk")});

  // Once it is over, the volume loads again; a successful repair says so.
  seam::answer("ntfs_repair", {0, ""});
  // Drops the messages of the failed repair, so the last check sees the outcome of this load
  // alone.
  capture.clear();
  auto third = load(true);
  ASSERT_TRUE(third);
  dispatch::Queue::global(dispatch::Qos::userInitiated).drain();
  auto status = container.status(kUUID);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->repair, shared::RepairProgress::succeeded);
  // A success has no engine text, so the detail from the running state is gone, and the log line
  // below ends right after its colon.
  EXPECT_FALSE(status->detail);
  // The repair does not revise the decision already made for this load, so the reason is still
  // needsRepair.
  EXPECT_EQ(status->reason, ReadOnlyReason::needsRepair);
  EXPECT_EQ(module_test::messagesOf(capture, kRepairOutcomeLog),
            std::vector<std::string>{"repair of disk9s1 succeeded: "});
}

// Both halves end up without a repair for different reasons: first the device cannot be written
// although the marker asks, then the device and the reason would fit but nobody asks.
TEST_F(WritePolicyTest, NoRepairOnAReadOnlyDeviceOrWithoutRequest) {
  REQUIRE_FIXTURE("state-base");
  needsRepair();
  auto readOnly = load(false);
  ASSERT_TRUE(readOnly);
  EXPECT_EQ(seam::calls("ntfs_repair"), 0u);
  EXPECT_FALSE(container.status(kUUID)->repair);

  // Also removes the planted names, so the setup is repeated here by hand with the write marker
  // but without the repair marker.
  seam::reset();
  seam::plantName(Engine::rootRecord(), std::string(kWriteMarker), NtfsStat{});
  seam::answer("ntfs_enable_writes", {NTFS_E_READ_ONLY, seam::notSafe("volume is marked dirty")});
  seam::answer("ntfs_recover",
               {NTFS_E_READ_ONLY, seam::notSafe("interrupted without a journal: needs repair")});
  auto unasked = load(true);
  ASSERT_TRUE(unasked);
  // Gives a repair started by mistake the time to reach the engine, so that the zero count below
  // means something.
  dispatch::Queue::global(dispatch::Qos::userInitiated).drain();
  EXPECT_EQ(seam::calls("ntfs_repair"), 0u);
  // The need is still reported to the user's side through the status file, just without any repair
  // progress.
  EXPECT_EQ(container.status(kUUID)->reason, ReadOnlyReason::needsRepair);
  EXPECT_FALSE(container.status(kUUID)->repair);
}

}  // namespace
}  // namespace fsmodule
