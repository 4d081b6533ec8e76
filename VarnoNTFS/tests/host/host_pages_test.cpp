// The application's page over real hosts, used in headless Chromium as a
// person would: the main loop runs on a thread of its own as in the
// application, volumes are mounted through the FUSE host and remounted by
// DiskArbitration running the host again. A host stopped with SIGSTOP
// answers nothing; the page must answer all the same, and a repair flow
// must end remounted. Skipped where /dev/fuse or the browser is missing.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "foundation/temporary_directory.h"
#include "foundation/uuid.h"
#include "fsregistry/fs_client.h"
#include "host_disk_arbitration.h"
#include "host_places.h"
#include "module_registration.h"
#include "mounts/workspace.h"
#include "platform_windows.h"
#include "shared_store.h"
#include "ui/browser_test.h"
#include "ui/desktop.h"
#include "ui/session.h"
#include "varno_ntfs_app.h"
#include "view_texts.h"

namespace varno {
namespace {

namespace fs = std::filesystem;
using fuse_test::HostMount;
using host_test::HostReaper;
using host_test::SharedPlaces;
using host_test::StoppedHost;
using host_test::TestMounts;

std::filesystem::path shot(const std::string& name) {
  return ui::testing::screenshot_dir() / ("varnontfs-host-" + name + ".png");
}

// The whole application over this machine's platform pieces, its main loop
// on a thread of its own, its page in a browser. Made once the test's
// volume is mounted and its places are set.
class RunningApp {
 public:
  explicit RunningApp(const HostMount& m) : scratch_("varno-app-pages") {
    table_.show(m.mountPoint());
    EXPECT_TRUE(modules_.install({moduleIdentifier(), "/Applications/VarnoNTFS.app/Contents/Extensions/VarnoNTFSFS.appex",
                                  true}));
    workspace_ = std::make_unique<mounts::Workspace>(loop_, table_);
    app_ = std::make_unique<VarnoNTFSApp>(AppServices{
        AppPlatform{loop_, table_, *workspace_, modules_, hostDiskArbitration(table_), "/Applications/VarnoNTFS.app"},
        center_,
        application_,
        loginItem_,
        {scratch_.path() / "feed.json", "1.0.0", std::string(kAppName)},
        {}});
    desktop_ = std::make_unique<ui::Desktop>(app_->body());
    around_ = std::make_unique<PlatformWindows>(*desktop_, *app_, center_, *workspace_, modules_);
    thread_ = std::thread([this] { loop_.run(); });
    ui::testing::BrowserOptions options;
    options.timeout = std::chrono::seconds(20);  // a page that waits longer has stopped answering
    session_ = std::make_unique<ui::testing::BrowserSession>(
        *desktop_, options, [this](std::function<void()> task) { loop_.post(std::move(task)); });
  }
  ~RunningApp() {
    session_.reset();
    loop_.quit();
    if (thread_.joinable()) thread_.join();
    around_.reset();
    desktop_.reset();
    app_.reset();
    workspace_.reset();
  }

  ui::testing::Browser& browser() { return session_->browser(); }
  // Runs on the application's main thread and waits.
  void onMain(const std::function<void()>& work) { session_->on_main(work); }
  VolumeMonitor& monitor() { return *app_->monitor; }
  // The listed volume, as the page shows it now.
  MountedVolume volume() {
    MountedVolume shown;
    onMain([&] { shown = monitor().volumes.peek().at(0); });
    return shown;
  }
  void show(const fs::path& point) { table_.show(point); }

 private:
  foundation::TemporaryDirectory scratch_;
  mainloop::MainLoop loop_;
  TestMounts table_;
  std::unique_ptr<mounts::Workspace> workspace_;
  fsregistry::FSClient modules_{scratch_.path() / "modules"};
  notifications::UNUserNotificationCenter center_{loop_};
  appkit::NSApplication application_{loop_};
  loginitem::SMAppService loginItem_{scratch_.path() / "autostart", "app", "/bin/true"};
  std::unique_ptr<VarnoNTFSApp> app_;
  std::unique_ptr<ui::Desktop> desktop_;
  std::unique_ptr<PlatformWindows> around_;
  std::thread thread_;
  std::unique_ptr<ui::testing::BrowserSession> session_;
};

// A volume mounted read-only through the host, with the places the
// application shares with its hosts, every host ended at the end, and the
// application over it once started.
class HostPages : public ::testing::Test {
 protected:
  ::testing::AssertionResult mount(HostMount volume) {
    m.emplace(std::move(volume));
    auto mounted = m->mount({});
    reaper.emplace(*m);
    places.emplace(*m);
    return mounted;
  }
  RunningApp& start() { return app.emplace(*m); }

  // Destroyed in reverse: the application, the places, every host, the mount.
  std::optional<HostMount> m;
  std::optional<HostReaper> reaper;
  std::optional<SharedPlaces> places;
  std::optional<RunningApp> app;
};

std::string rowOf(const MountedVolume& volume) { return "menu/" + volume.id; }

void reopenMenu(ui::testing::Browser& browser) {
  ASSERT_TRUE(browser.click("menubar"));
  ASSERT_TRUE(browser.click("menubar"));
}

// The repair's request as "정리하기" saves it: writing once and a repair, for
// the next load within the next minutes.
void saveRepairRequest(const std::string& id, const std::string& name) {
  shared::WriteSettings settings;
  shared::VolumeSetting& entry = settings.volumes[id];
  entry.name = name;
  entry.grantedUntil = foundation::Date::now().addingTimeInterval(600);
  entry.repairUntil = entry.grantedUntil;
  shared::writeRecord(settings, shared::kWriteSettingsFile);
}

void writeStatus(const std::string& id, std::optional<shared::RepairProgress> repair) {
  shared::writeStatus({"populated", false, shared::ReadOnlyReason::needsRepair, std::nullopt, repair,
                       foundation::Date::now()},
                      *foundation::UUID::fromString(id));
}

// While the volume's host answers nothing, opening the menu (a rescan) and
// every click still answer: the row keeps the sizes the volume answered
// last.
TEST_F(HostPages, AStoppedHostLeavesThePageAnswering) {
  REQUIRE_FUSE();
  UI_REQUIRE_BROWSER();
  ASSERT_TRUE(mount(HostMount::ofFixture("populated")));
  RunningApp& app = start();
  auto& browser = app.browser();
  ASSERT_TRUE(browser.click("menubar"));
  const std::string row = rowOf(app.volume());
  const std::string before = browser.text(row);
  ASSERT_NE(before.find("남음"), std::string::npos) << before;

  StoppedHost stopped(m->pid());
  for (int i = 0; i < 3; ++i) reopenMenu(browser);
  EXPECT_EQ(browser.text(row), before);
  ASSERT_TRUE(browser.click("menu/업데이트 확인…"));  // the page still works
  browser.screenshot(shot("stopped"), "window-menu");
  stopped.resume();
  reopenMenu(browser);
  EXPECT_EQ(browser.text(row), before);
}

// A repair runs (the host answers nothing meanwhile, as a repair that holds
// the volume): the page answers and shows it running; when it has
// succeeded, the poll remounts the volume, which the module now loads
// writable.
TEST_F(HostPages, TheRepairFlowEndsRemountedWithTheHostStoppedMeanwhile) {
  REQUIRE_FUSE();
  UI_REQUIRE_BROWSER();
  ASSERT_TRUE(mount(HostMount::ofFixture("populated")));
  const std::string id = [&] {
    TestMounts table;
    table.show(m->mountPoint());
    return table.volumeValues(m->mountPoint().string())->uuidString.value_or("");
  }();
  saveRepairRequest(id, "populated");
  RunningApp& app = start();
  auto& browser = app.browser();
  ASSERT_TRUE(browser.click("menubar"));
  const std::string row = rowOf(app.volume());

  {
    StoppedHost stopped(m->pid());
    writeStatus(id, shared::RepairProgress::running);
    reopenMenu(browser);
    EXPECT_NE(browser.text(row).find("정리하는 중입니다. 파일이 많으면 몇 분 걸립니다."), std::string::npos)
        << browser.text(row);
    browser.screenshot(shot("repair-running"), "window-menu");
    reopenMenu(browser);  // the repair poll rescans meanwhile: still answering
  }
  writeStatus(id, shared::RepairProgress::succeeded);
  ASSERT_TRUE(browser.wait_until("(document.getElementById('" + row + "')?.innerText || '').includes('읽기/쓰기')"))
      << browser.text(row);
  app.onMain([&] {
    const auto& entry = app.monitor().settings.peek().volumes.at(id);
    EXPECT_FALSE(entry.repairUntil);
    EXPECT_EQ(app.monitor().lastError.peek(), std::nullopt);
  });
  EXPECT_TRUE(shared::readRecord<shared::VolumeStatus>(shared::statusPath(*foundation::UUID::fromString(id)))->writable);
  browser.screenshot(shot("repair-remounted"), "window-menu");
}

// The whole flow on a volume that an interrupted write left needing repair,
// as a person goes through it: the row carries the volume's label, writing
// once shows why it cannot be written, "정리하기" repairs it and the volume
// comes back writable; our check finds it clean afterwards.
TEST_F(HostPages, ARealRepairFromTheRowToAWritableVolume) {
  REQUIRE_FUSE();
  UI_REQUIRE_BROWSER();
  REQUIRE_TOOL("mkntfs");
  REQUIRE_TOOL("python3");
  auto volume = HostMount::fresh(64, "Repair Me");
  ASSERT_EQ(fuse_test::sh("python3 " + fuse_test::quote(std::string(VARNO_SOURCE_DIR) + "/testdata/patch-volume.py") +
                          " " + fuse_test::quote(volume.image().string()) + " flags=0001 log=empty")
                .code,
            0);
  ASSERT_TRUE(mount(std::move(volume)));
  RunningApp& app = start();
  auto& browser = app.browser();
  ASSERT_TRUE(browser.click("menubar"));
  const MountedVolume shown = app.volume();
  EXPECT_EQ(shown.name, "Repair Me");
  const std::string row = rowOf(shown);

  ASSERT_TRUE(browser.click(row + "/이번만 쓰기 켜기"));
  ASSERT_TRUE(browser.wait_until("document.getElementById('" + row + "/정리하기')")) << browser.text(row);
  EXPECT_NE(browser.text(row).find("쓰는 도중에 뽑혀 정리가 필요합니다."), std::string::npos);
  ASSERT_TRUE(browser.click(row + "/정리하기"));
  ASSERT_TRUE(browser.wait_until("(document.getElementById('" + row + "')?.innerText || '').includes('읽기/쓰기')"))
      << browser.text(row);
  EXPECT_EQ(browser.text(row).find("Repair Me"), 0u);
  browser.screenshot(shot("real-repair"), "window-menu");

  const auto record = fusehost::readMountRecord(shown.id, m->mountPoint().string());
  ASSERT_TRUE(record);
  ASSERT_EQ(fuse_test::sh("fusermount3 -u " + fuse_test::quote(m->mountPoint().string())).code, 0);
  for (int i = 0; i < 300 && fusehost::hostRunning(*record); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(fuse_test::checkVolume(m->image()), std::nullopt);
}

}  // namespace
}  // namespace varno
