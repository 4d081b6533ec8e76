// The module over the engine's real write road, without scripted answers:
// recovery of an interrupted session at the next load, the commit timer
// committing and marking clean, enumeration while names are created, and a
// requested background repair. Each test runs once the library's changing
// functions it needs are built, and reports itself skipped until then.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <set>

#include "dispatch/manual_clock.h"
#include "engine_seam.h"
#include "foundation/date.h"
#include "module_fixture.h"
#include "ntfs_file_system.h"
#include "oslog/log_capture.h"
#include "volume_uuid.h"
#include "write_policy.h"

namespace fsmodule {
namespace {

using namespace std::chrono_literals;

// Creates a file, or skips the test while the engine cannot create yet.
#define CREATE_OR_SKIP(engine, parent, name)                                         \
  do {                                                                               \
    auto made = (engine).create(parent, name, false);                                \
    if (!made && made.error().is(foundation::kPOSIXErrorDomain, ENOTSUP))            \
      GTEST_SKIP() << "waiting for the engine's ntfs_create";                       \
    ASSERT_TRUE(made);                                                               \
  } while (0)

// The key under which the tests look up the container's status, and under which the repair test
// files its per-volume settings. It has to be the UUID of the state-base volume.
const foundation::UUID kUUID = shared::volumeUUID(0xe352a8b02de65ecbull);

// Loads a volume copy through the module itself, with writing allowed in the settings. The
// container is declared before the file system, so it is destroyed after it.
class RealWritesTest : public ::testing::Test {
 protected:
  // The seam's counts and scripts are global to the program, so they are cleared before each test.
  // The settings go into the container here because load comes later, in the test body.
  void SetUp() override {
    seam::reset();
    shared::WriteSettings s;
    s.writeAll = true;
    container.writeSettings(s);
  }
  // Blocks a test left on the global queue must finish while the fixture's members still exist,
  // since those are destroyed after TearDown.
  void TearDown() override { dispatch::Queue::global(dispatch::Qos::userInitiated).drain(); }

  // A failed load is recorded with its description and returned as null, because EXPECT does not
  // stop the test. Callers must therefore assert the pointer before using it.
  std::shared_ptr<NTFSVolume> load(const module_test::VolumeCopy& copy) {
    auto v = fileSystem.load(copy.device(true), {});
    EXPECT_TRUE(v) << (v ? "" : v.error().description);
    return v ? *v : nullptr;
  }

  module_test::TemporaryContainer container;
  NTFSFileSystem fileSystem;
};

TEST_F(RealWritesTest, InterruptedSessionIsRecoveredAtTheNextLoad) {
  REQUIRE_FIXTURE("state-base");
  REQUIRE_BUILT("ntfs_enable_writes", "ntfs_enable_journal", "ntfs_mark_clean", "ntfs_recover",
                "ntfs_commit");
  module_test::VolumeCopy copy("state-base");
  {
    auto v = load(copy);
    ASSERT_TRUE(v && v->writable());
    CREATE_OR_SKIP(v->engine(), Engine::rootRecord(), "interrupted.txt");
    // The commit puts the new name on the copy, while the session is left unfinished when the
    // scope ends.
    ASSERT_EQ(ntfs_commit(v->engine().handle()), 0);
    // The process ends here: no unmount, no clean mark.
  }
  // The capture starts after the first load, so the exact comparison below sees the messages of
  // the second load alone.
  oslog::LogCapture capture;
  auto again = load(copy);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->writable());
  EXPECT_EQ(module_test::messagesOf(capture, kRecoveredLog),
            std::vector<std::string>{"recovered disk9s1 after an interrupted session"});
  EXPECT_TRUE(again->engine().lookup(Engine::rootRecord(), "interrupted.txt"));
  EXPECT_TRUE(container.status(kUUID)->writable);
}

TEST_F(RealWritesTest, CommitTimerCommitsAndMarksClean) {
  REQUIRE_FIXTURE("state-base");
  REQUIRE_BUILT("ntfs_enable_writes", "ntfs_enable_journal", "ntfs_mark_clean", "ntfs_commit");
  module_test::VolumeCopy copy("state-base");
  // The clock is in place before load, so that the volume's timer follows advance and not real
  // time.
  dispatch::ManualClock clock;
  auto v = load(copy);
  ASSERT_TRUE(v && v->engine().hasCommitTimer());
  CREATE_OR_SKIP(v->engine(), Engine::rootRecord(), "timed.txt");
  clock.advance(1s);
  // REQUIRE_BUILT probes the library without going through the counter, so the one commit counted
  // here comes from the session itself.
  EXPECT_EQ(seam::calls("ntfs_commit"), 1u);
  // Committed: a fresh read of the device finds the name.
  {
    // A second engine over the same copy cannot answer from what v holds in memory, so finding the
    // name proves that it reached the device.
    auto seen = Engine::open(copy.device(false));
    ASSERT_TRUE(seen);
    EXPECT_TRUE((*seen)->lookup(Engine::rootRecord(), "timed.txt"));
  }
  // Together with the first second this makes five seconds since the create, with no further
  // change in between.
  clock.advance(4s);
  EXPECT_EQ(seam::calls("ntfs_mark_clean"), 2u);  // at load, and once quiet
  NtfsVolumeInfo info{};
  auto fresh = Engine::open(copy.device(false));
  ASSERT_TRUE(fresh);
  ASSERT_EQ(ntfs_volume_info((*fresh)->handle(), &info), 0);
  EXPECT_EQ(info.dirty, 0);
}

TEST_F(RealWritesTest, EnumerationWhileNamesAreCreated) {
  REQUIRE_FIXTURE("populated");
  REQUIRE_BUILT("ntfs_enable_writes", "ntfs_enable_journal", "ntfs_mark_clean");
  module_test::VolumeCopy copy("populated");
  auto v = load(copy);
  ASSERT_TRUE(v && v->writable());
  auto bigdir = v->engine().lookup(Engine::rootRecord(), "bigdir");
  ASSERT_TRUE(bigdir);
  auto dir = v->cachedItem(bigdir->record, fskit::ItemType::directory);
  // A multiset keeps a name that is returned twice, which a set would hide. The size comparison
  // after the loop relies on that.
  std::multiset<std::string> names;
  fskit::DirectoryCookie cookie = 0;
  fskit::DirectoryVerifier verifier = 0;
  for (int call = 0;; ++call) {
    fskit::DirectoryEntryPacker packer(1 << 20, 16);
    auto r = v->enumerate(dir, cookie, verifier, true, packer);
    ASSERT_TRUE(r);
    // The verifier and the cookie of one batch go into the next call. The directory has changed by
    // then, and the enumeration must still carry on.
    verifier = *r;
    if (packer.entries().empty()) break;
    for (const auto& e : packer.entries()) names.insert(e.name.data());
    cookie = packer.entries().back().nextCookie;
    // One name is added after each batch that held entries: new-0, new-1 and so on.
    CREATE_OR_SKIP(v->engine(), bigdir->record, "new-" + std::to_string(call));
    // The create went straight to the engine, past the volume, so the cached directory item has to
    // be told of the change.
    dir->noteChange();
  }
  EXPECT_EQ(names.size(), std::set<std::string>(names.begin(), names.end()).size());
  size_t original = 0;
  // The added names begin with "new-" and so are not counted. Whether they turn up in the listing
  // is left open, but the 2000 original names must each come exactly once.
  for (const auto& n : names) original += n.starts_with("f");
  EXPECT_EQ(original, 2000u);
}

TEST_F(RealWritesTest, RequestedRepairRunsInTheBackground) {
  REQUIRE_FIXTURE("state-base");
  REQUIRE_BUILT("ntfs_enable_writes", "ntfs_recover", "ntfs_repair");
  module_test::VolumeCopy copy("state-base", "dirty");
  shared::WriteSettings s;
  s.writeAll = true;
  // These settings replace the ones from SetUp and must be written before load. The time lies 600
  // seconds ahead, so it cannot pass while the test runs.
  s.volumes[kUUID.uuidString()] = {"state-base", false, {},
                                   foundation::Date::now().addingTimeInterval(600)};
  container.writeSettings(s);
  auto v = load(copy);
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->writable());
  // Waits for the background work, so that the status read next is the one it leaves behind.
  dispatch::Queue::global(dispatch::Qos::userInitiated).drain();
  auto status = container.status(kUUID);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->reason, shared::ReadOnlyReason::needsRepair);
  ASSERT_TRUE(status->repair);
  // The test asks only that the repair has ended, with whatever result.
  EXPECT_NE(*status->repair, shared::RepairProgress::running);
}

}  // namespace
}  // namespace fsmodule
