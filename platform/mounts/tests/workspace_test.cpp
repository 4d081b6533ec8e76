// Workspace notifications raised from mount-table changes, on the main loop.
#include <gtest/gtest.h>

#include "mounts/fake_mount_table.h"
#include "mounts/workspace.h"

namespace {

using namespace mounts;
using mainloop::MainLoop;
using Name = Workspace::NotificationName;

// One notification as it was heard. The defaulted comparison lets a test check a whole sequence at
// once, its order included.
struct Seen {
  Name name;
  std::optional<std::string> url;
  std::optional<std::string> oldUrl;
  bool operator==(const Seen&) const = default;
};

class WorkspaceTest : public ::testing::Test {
 protected:
  WorkspaceTest() {
    // Mounted before the workspace exists, so it belongs to the state later changes are measured
    // against.
    table.mount({.mountPoint = "/media/present"});
    workspace = std::make_unique<Workspace>(*loop, table);
    for (Name name : {Name::didMount, Name::didUnmount, Name::didRenameVolume}) {
      workspace->addObserver(name, [this](const Workspace::Notification& n) {
        seen.push_back({n.name, n.volumeURL, n.oldVolumeURL});
      });
    }
  }

  // The workspace is built on references to the loop and the table; declared after both, it is
  // destroyed before them.
  std::unique_ptr<MainLoop> loop = MainLoop::driven();
  FakeMountTable table;
  std::unique_ptr<Workspace> workspace;
  std::vector<Seen> seen;
};

TEST_F(WorkspaceTest, ChangesOfTheTableArriveOnTheLoop) {
  loop->runPending();
  EXPECT_TRUE(seen.empty());  // mounts present at the start raise nothing

  // The change only queues work: observers run inside runPending(), which lets a test decide when
  // a check happens.
  table.mount({.mountPoint = "/media/new"});
  EXPECT_TRUE(seen.empty());  // not before the loop runs
  loop->runPending();
  table.rename("/media/new", "/media/renamed", "Renamed");
  loop->runPending();
  table.unmount("/media/present");
  loop->runPending();
  std::vector<Seen> expected{{Name::didMount, "/media/new", std::nullopt},
                             {Name::didRenameVolume, "/media/renamed", "/media/new"},
                             {Name::didUnmount, "/media/present", std::nullopt}};
  EXPECT_EQ(seen, expected);
}

// /media/b comes and goes between two checks and leaves no trace. The rename is reported before
// the mount of /media/c.
TEST_F(WorkspaceTest, OneCheckRaisesUnmountsRenamesThenMounts) {
  table.mount({.mountPoint = "/media/b"});
  table.rename("/media/present", "/media/moved", std::nullopt);
  table.unmount("/media/b");
  table.mount({.mountPoint = "/media/c"});
  // Four signals were queued; the first check sees every change, the rest
  // find nothing new.
  loop->runPending();
  std::vector<Seen> expected{{Name::didRenameVolume, "/media/moved", "/media/present"},
                             {Name::didMount, "/media/c", std::nullopt}};
  EXPECT_EQ(seen, expected);
}

TEST_F(WorkspaceTest, EjectUnmountsAndRaisesTheUnmount) {
  loop->runPending();
  EXPECT_TRUE(workspace->unmountAndEjectDevice("/media/present"));
  // An eject that fails hands its error to the caller and does not show up in ejected() below.
  table.mount({.mountPoint = "/media/stuck", .ejectFailure = foundation::Error::posix(EBUSY)});
  EXPECT_EQ(workspace->unmountAndEjectDevice("/media/stuck").error(), foundation::Error::posix(EBUSY));
  loop->runPending();
  EXPECT_EQ(table.ejected(), (std::vector<std::string>{"/media/present"}));
  // Only the first notification is compared, as /media/stuck was mounted in the meantime as well.
  EXPECT_EQ(seen.front(), (Seen{Name::didUnmount, "/media/present", std::nullopt}));
}

// A mount whose server ended is gone for the workspace, once; detaching it
// later takes it out of the table, which is an unmount again.
TEST_F(WorkspaceTest, AMountWhoseServerEndedIsUnmountedThenDetached) {
  table.mount({.mountPoint = "/media/dead"});
  loop->runPending();
  // Drops the mount's own notification, so that the comparisons below start with the disconnect.
  seen.clear();
  table.disconnect("/media/dead");
  loop->runPending();
  workspace->checkMounts();  // nothing new since
  loop->runPending();
  EXPECT_EQ(seen, (std::vector<Seen>{{Name::didUnmount, "/media/dead", std::nullopt}}));

  // This failure would stop an ordinary eject; success shows that a mount without its server takes
  // the other way, recorded as "(detached)".
  table.volume("/media/dead").ejectFailure = foundation::Error::posix(EBUSY);  // held: detached all the same
  EXPECT_TRUE(workspace->unmountAndEjectDevice("/media/dead"));
  loop->runPending();
  EXPECT_EQ(table.ejected(), (std::vector<std::string>{"/media/dead (detached)"}));
  EXPECT_EQ(seen, (std::vector<Seen>{{Name::didUnmount, "/media/dead", std::nullopt},
                                      {Name::didUnmount, "/media/dead", std::nullopt}}));
}

// Two separate cases: `heard` belongs to the observer that was removed, `seen` to the fixture's
// observers, which were still registered when the workspace went.
TEST_F(WorkspaceTest, RemovedObserversHearNothingAndNothingArrivesAfterTheWorkspaceIsGone) {
  int heard = 0;
  auto token = workspace->addObserver(Name::didMount, [&](const Workspace::Notification&) { ++heard; });
  workspace->removeObserver(token);
  table.mount({.mountPoint = "/media/x"});
  // The signal for /media/x is still queued at this point, and the one for /media/y comes after
  // the end; running the loop must deliver neither.
  workspace.reset();
  table.mount({.mountPoint = "/media/y"});
  loop->runPending();
  EXPECT_EQ(heard, 0);
  EXPECT_TRUE(seen.empty());
}

// The opener gets the URL unchanged, and openURL is expected to return the true it gives.
TEST_F(WorkspaceTest, OpenURLGoesToTheOpener) {
  std::vector<std::string> opened;
  workspace->setURLOpener([&](const std::string& url) {
    opened.push_back(url);
    return true;
  });
  EXPECT_TRUE(workspace->openURL("settings:extensions"));
  EXPECT_EQ(opened, (std::vector<std::string>{"settings:extensions"}));
}

}  // namespace
