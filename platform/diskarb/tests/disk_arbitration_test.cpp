// DiskArbitration: requests carried out by a backend, callbacks on the main
// loop with dissenters, one request at a time per device.
#include <gtest/gtest.h>

#include "diskarb/disk_arbitration.h"
#include "diskarb/dissenter_status.h"
#include "diskarb/fake_da_backend.h"
#include "diskarb/host_backend.h"

namespace {

using namespace diskarb;
using Kind = FakeDABackend::Call::Kind;

// What one callback was told, kept as plain values so that a test can compare whole lists of
// answers.
struct Answer {
  std::string callback;
  std::string device;
  DAReturn status;
  void* context;
  bool operator==(const Answer&) const = default;
};

// Global because the callbacks are plain functions that capture nothing. They run on the driven
// loop, in the test's own thread, so no lock is needed; the fixture empties the list before each
// test.
std::vector<Answer> answers;

// The dissenter is null after a success, and DADissenterGetStatus() turns null into
// kDAReturnSuccess, so both outcomes take the same path.
void onUnmount(DADiskRef disk, DADissenterRef dissenter, void* context) {
  answers.push_back({"unmount", DADiskGetDescription(disk).device, DADissenterGetStatus(dissenter), context});
}
void onMount(DADiskRef disk, DADissenterRef dissenter, void* context) {
  answers.push_back({"mount", DADiskGetDescription(disk).device, DADissenterGetStatus(dissenter), context});
}

// Two mounted volumes and a session whose callbacks go to a driven loop: nothing is answered until
// a test runs the loop itself.
class DiskArbitrationTest : public ::testing::Test {
 protected:
  DiskArbitrationTest() {
    answers.clear();
    table.mount({.mountPoint = "/media/a", .source = "/dev/a"});
    table.mount({.mountPoint = "/media/b", .source = "/dev/b"});
    session = DASessionCreate(backend);
    DASessionSetDispatchQueue(session, loop.get());
  }
  // A test that stops at a failed assertion may leave the backend held. Releasing it here, before
  // the members go, lets waiting requests finish instead of blocking their thread forever.
  ~DiskArbitrationTest() override { backend->release(); }

  // The order matters: the requests must be done before the loop runs, or their callbacks may not
  // be queued yet and answers would be missing.
  void settle() {
    DASessionWaitIdle(session);
    loop->runPending();
  }
  bool mounted(const std::string& point) {
    auto paths = table.mountedVolumePaths();
    return std::find(paths.begin(), paths.end(), point) != paths.end();
  }

  std::unique_ptr<mainloop::MainLoop> loop = mainloop::MainLoop::driven();
  // Declared before the backend, which keeps a reference to it, so the table is destroyed later.
  mounts::FakeMountTable table;
  std::shared_ptr<FakeDABackend> backend = std::make_shared<FakeDABackend>(table);
  DASessionRef session;
  // Only its address is used, to see that the pointer given to a request comes back unchanged.
  int context = 0;
};

TEST_F(DiskArbitrationTest, NoBackendNoSessionAndNoDiskWhereNothingIsMounted) {
  EXPECT_EQ(DASessionCreate(nullptr), nullptr);
  EXPECT_EQ(DADiskCreateFromVolumePath(nullptr, "/media/a"), nullptr);
  EXPECT_EQ(DADiskCreateFromVolumePath(session, "/media/none"), nullptr);
  auto disk = DADiskCreateFromVolumePath(session, "/media/a");
  ASSERT_NE(disk, nullptr);
  // The fixture gives the volume no device of its own, so the source "/dev/a" serves as both
  // device and source.
  EXPECT_EQ(DADiskGetDescription(disk), (DiskDescription{"/dev/a", "/media/a", "/dev/a", "fuse.varnontfs"}));
}

TEST_F(DiskArbitrationTest, UnmountAndMountAnswerOnTheLoop) {
  auto disk = DADiskCreateFromVolumePath(session, "/media/a");
  DADiskUnmount(disk, kDADiskUnmountOptionDefault, onUnmount, &context);
  // Waits for the backend's work without running the loop, which separates the unmount itself from
  // its answer.
  DASessionWaitIdle(session);
  EXPECT_FALSE(mounted("/media/a"));
  EXPECT_TRUE(answers.empty());  // not before the loop runs
  loop->runPending();
  EXPECT_EQ(answers, (std::vector<Answer>{{"unmount", "/dev/a", kDAReturnSuccess, &context}}));

  // Changes the stored volume on its way back, so a read-only flag in the table proves that the
  // mount passed through the hook.
  backend->setBeforeMount([](mounts::FakeVolume& volume) { volume.readOnly = true; });
  DADiskMount(disk, nullptr, kDADiskMountOptionDefault, onMount, &context);
  settle();
  EXPECT_TRUE(mounted("/media/a"));
  EXPECT_TRUE(table.volume("/media/a").readOnly);
  EXPECT_EQ(answers.back(), (Answer{"mount", "/dev/a", kDAReturnSuccess, &context}));
}

TEST_F(DiskArbitrationTest, RefusalsComeWithADissenter) {
  auto disk = DADiskCreateFromVolumePath(session, "/media/a");
  // Good for one request only: the next unmount of /dev/a would go through.
  backend->refuseUnmount("/dev/a", kDAReturnBusy);
  DADiskUnmount(disk, 0, onUnmount, nullptr);
  settle();
  EXPECT_TRUE(mounted("/media/a"));
  // The refused unmount stored no volume for /dev/a, so the backend has nothing to mount and
  // answers kDAReturnError, although the volume is still in the table.
  DADiskMount(disk, nullptr, 0, onMount, nullptr);  // never unmounted here
  settle();
  EXPECT_EQ(answers, (std::vector<Answer>{{"unmount", "/dev/a", kDAReturnBusy, nullptr},
                                          {"mount", "/dev/a", kDAReturnError, nullptr}}));
  EXPECT_EQ(DADissenterGetStatus(nullptr), kDAReturnSuccess);
}

TEST_F(DiskArbitrationTest, RequestsOnOneDeviceWaitForEachOtherOnly) {
  auto a = DADiskCreateFromVolumePath(session, "/media/a");
  auto b = DADiskCreateFromVolumePath(session, "/media/b");
  // Held before the requests are made, so none can finish and let its successor start too early.
  backend->hold();
  DADiskUnmount(a, 0, onUnmount, nullptr);
  DADiskMount(a, nullptr, 0, onMount, nullptr);
  DADiskUnmount(b, 0, onUnmount, nullptr);
  // Two is the most that can start while held: the unmounts of a and b. The mount of a waits for
  // its own unmount, so waiting for three would never end.
  backend->waitStarted(2);
  auto started = backend->started();
  ASSERT_EQ(started.size(), 2u);
  EXPECT_TRUE(std::find(started.begin(), started.end(), FakeDABackend::Call{Kind::unmount, "/dev/b", 0}) !=
              started.end());
  EXPECT_TRUE(std::find(started.begin(), started.end(), FakeDABackend::Call{Kind::mount, "/dev/a", 0}) ==
              started.end());
  backend->release();
  settle();
  auto finished = backend->finished();
  ASSERT_EQ(finished.size(), 3u);
  // Requests on different devices may finish in either order, so only those on /dev/a are compared
  // as a sequence.
  std::vector<FakeDABackend::Call> onA;
  for (const auto& call : finished) {
    if (call.device == "/dev/a") onA.push_back(call);
  }
  EXPECT_EQ(onA, (std::vector<FakeDABackend::Call>{{Kind::unmount, "/dev/a", kDAReturnSuccess},
                                                   {Kind::mount, "/dev/a", kDAReturnSuccess}}));
  EXPECT_TRUE(mounted("/media/a"));
  EXPECT_FALSE(mounted("/media/b"));
}

TEST_F(DiskArbitrationTest, WithoutAQueueRequestsRunButNobodyIsCalled) {
  // This session is given no dispatch queue, unlike the fixture's.
  auto quiet = DASessionCreate(backend);
  auto disk = DADiskCreateFromVolumePath(quiet, "/media/a");
  DADiskUnmount(disk, 0, onUnmount, nullptr);
  DASessionWaitIdle(quiet);
  // Run all the same, so that a callback posted by mistake would show up in the answers.
  loop->runPending();
  EXPECT_FALSE(mounted("/media/a"));
  EXPECT_TRUE(answers.empty());
}

// The last reference to the session is the request's own: the session ends
// on its worker's thread when the request is done, without waiting for
// itself.
TEST_F(DiskArbitrationTest, ASessionMayEndWithItsLastRequest) {
  auto quiet = DASessionCreate(backend);
  auto disk = DADiskCreateFromVolumePath(quiet, "/media/a");
  // Watches the session without keeping it alive.
  std::weak_ptr<DASession> weak = quiet;
  backend->hold();
  DADiskUnmount(disk, 0, onUnmount, nullptr);
  // Makes sure the request is waiting inside the backend before the handles go; otherwise the test
  // might not reach the case it is for.
  backend->waitStarted(1);
  quiet.reset();
  disk.reset();
  backend->release();
  while (!weak.expired()) std::this_thread::yield();
  // The table may be read now: the session could only end once its request had finished.
  EXPECT_FALSE(mounted("/media/a"));
}

// Runs real shell commands in place of the mount tools, so the statuses come from true exit codes
// and error output.
TEST(HostBackend, CommandsAndTheirStatuses) {
  mounts::FakeMountTable table;
  table.mount({.mountPoint = "/media/dev", .source = "/dev/sdz1"});
  table.mount({.mountPoint = "/media/uuid", .source = "5652E54F-4E54-4653-0000-000000000001"});

  HostBackend plain(table, {});
  // The source doesn't begin with a slash, so the default deviceOf finds no device.
  EXPECT_EQ(plain.diskForVolumePath("/media/uuid"), std::nullopt);
  auto disk = plain.diskForVolumePath("/media/dev");
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->device, "/dev/sdz1");
  // An empty command is answered at once, with no process started.
  EXPECT_EQ(plain.mount(*disk), kDAReturnError);  // no mount command

  HostBackend::Configuration configuration;
  configuration.deviceOf = [](const mounts::MountEntry& entry) -> std::optional<std::string> {
    // For the UUID source this gives "/dev/for-5652", and for "/dev/sdz1" it gives
    // "/dev/for-/dev".
    return "/dev/for-" + entry.source.substr(0, 4);
  };
  // kDAReturnBusy needs both a nonzero exit and "busy" in the error output, so the script supplies
  // the two.
  configuration.unmountCommand = {"sh", "-c",
                                  "echo 'fusermount3: failed to unmount {mountpoint}: Device or resource busy' >&2; "
                                  "exit 1"};
  // The shell's test exits with 0 only if the three placeholders were filled with exactly these
  // values.
  configuration.mountCommand = {"sh", "-c", "test '{device} {mountpoint} {source}' = "
                                            "'/dev/for-5652 /media/uuid 5652E54F-4E54-4653-0000-000000000001'"};
  HostBackend host(table, configuration);
  auto uuidDisk = host.diskForVolumePath("/media/uuid");
  ASSERT_TRUE(uuidDisk);
  EXPECT_EQ(host.unmount(*uuidDisk), kDAReturnBusy);
  EXPECT_EQ(host.mount(*uuidDisk), kDAReturnSuccess);
  // Here the words become "/dev/for-/dev /media/dev /dev/sdz1", so the comparison fails with exit
  // code 1 and no mention of busy.
  EXPECT_EQ(host.mount(*host.diskForVolumePath("/media/dev")), kDAReturnError);

  configuration.unmountCommand = {"sh", "-c", "echo 'not mounted' >&2; exit 1"};
  EXPECT_EQ(HostBackend(table, configuration).unmount(*uuidDisk), kDAReturnError);
  // A tool that doesn't exist must give an error status too, not an exception.
  configuration.unmountCommand = {"no-such-unmount-tool"};
  EXPECT_EQ(HostBackend(table, configuration).unmount(*uuidDisk), kDAReturnError);
}

TEST(HostBackend, PlaceholdersExpandOnceInOneScan) {
  // The device's value looks like a placeholder itself; a second scan would turn it into
  // "/dev//m".
  DiskDescription disk{"/dev/{mountpoint}", "/m", "src", "t"};
  EXPECT_EQ(expandPlaceholders("{device}:{mountpoint}:{source}:{other}", disk), "/dev/{mountpoint}:/m:src:{other}");
}

// A failed unmount of the platform as DiskArbitration reports it: by
// status, whatever words the tool used.
TEST(DissenterStatus, OfAnUnmountFailure) {
  // The last case pairs EBUSY with a foreign domain: the number alone must not give kDAReturnBusy.
  struct Case {
    foundation::Error failure;
    DAReturn status;
  } cases[] = {
      {{std::string(foundation::kPOSIXErrorDomain), EBUSY, "fusermount3: failed to unmount /m: Device or resource busy"},
       kDAReturnBusy},
      {foundation::Error::posix(EPERM), kDAReturnNotPermitted},
      {foundation::Error::posix(EACCES), kDAReturnNotPermitted},
      {foundation::Error::posix(ENOENT), kDAReturnNotMounted},
      {foundation::Error::posix(EINVAL), kDAReturnNotMounted},
      {foundation::Error::posix(EIO), kDAReturnError},
      {{"NSCocoaErrorDomain", EBUSY, "not a POSIX number"}, kDAReturnError},
  };
  for (const auto& c : cases) EXPECT_EQ(dissenterStatusOfUnmountFailure(c.failure), c.status) << c.failure.description;
}

}  // namespace
