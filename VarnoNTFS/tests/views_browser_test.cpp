// The application's windows in a real browser: headless Chromium on the
// served page, clicking the controls as a person would, then the monitor's
// state and the page's new content; screenshots of the menu window in a few
// states and of the About window, with Korean drawn as Korean glyphs.
#include <gtest/gtest.h>

#include "app_fixture.h"
#include "ui/browser_test.h"
#include "ui/hangul.h"
#include "ui/session.h"

namespace varno::testing {
namespace {

std::filesystem::path shot(const std::string& name) {
  return ui::testing::screenshot_dir() / ("varnontfs-" + name + ".png");
}

class ViewsInBrowser : public AppFixture {
 protected:
  // A read-only volume that may be granted writing, a volume being repaired
  // and a writable one; the module is switched on.
  void mountThree() {
    auto a = moduleVolume("/media/a", "사진 백업", kUuidA);
    a.readOnly = true;
    a.blocks = 250'000'000;
    a.availableBlocks = 31'000'000;
    table.mount(a);
    auto b = moduleVolume("/media/b", "Windows", kUuidB);
    b.readOnly = true;
    table.mount(b);
    shared::writeStatus({"Windows", false, shared::ReadOnlyReason::needsRepair, std::nullopt,
                         shared::RepairProgress::running, foundation::Date::now()},
                        *foundation::UUID::fromString(kUuidB));
    table.mount(moduleVolume("/media/c", "USB", kUuidC));
    installModule(kModulePath, true);
  }
  std::string toggleState(const std::string& id) {
    return session->browser().evaluate("document.getElementById('" + id + "').getAttribute('aria-checked')");
  }
  void open() {
    launch();
    session = std::make_unique<ui::testing::BrowserSession>(*desktop);
  }
  ~ViewsInBrowser() override { session.reset(); }

  std::unique_ptr<ui::testing::BrowserSession> session;
};

// "이번만 쓰기 켜기": the grant is saved, the disk remounted, and the page
// shows the volume writable once the remount's rescan has seen it.
TEST_F(ViewsInBrowser, GrantingWritesOnceRemountsAndThePageShowsItWritable) {
  UI_REQUIRE_BROWSER();
  mountThree();
  open();
  auto& browser = session->browser();
  ASSERT_TRUE(browser.click("menubar"));
  ASSERT_TRUE(browser.exists("window-menu"));
  browser.screenshot(shot("menu-read-only"), "window-menu");
  EXPECT_NE(browser.text("window-menu").find("정리하는 중입니다. 파일이 많으면 몇 분 걸립니다."), std::string::npos);

  backend->setBeforeMount([](mounts::FakeVolume& volume) { volume.readOnly = false; });  // the module allowed it
  ASSERT_TRUE(browser.click(std::string("menu/") + kUuidA + "/이번만 쓰기 켜기"));
  session->on_main([&] { settle(); });
  session->on_main([&] {
    EXPECT_EQ(monitor->settings.peek().volumes.at(kUuidA).grantedUntil, foundation::Date(kStartDate + 120));
    EXPECT_EQ(remounts(), (std::vector<std::string>{"unmount " + std::string(kUuidA), "mount " + std::string(kUuidA)}));
    EXPECT_FALSE(listed(kUuidA)->readOnly);
  });
  ASSERT_TRUE(browser.wait_until("!document.getElementById('menu/" + std::string(kUuidA) + "/이번만 쓰기 켜기')"));
  const std::string rowA = browser.text(std::string("menu/") + kUuidA);
  EXPECT_NE(rowA.find("읽기/쓰기"), std::string::npos) << rowA;
  EXPECT_EQ(browser.evaluate("document.querySelector('#menubar svg').dataset.symbol"), "externaldrive.fill");
  browser.screenshot(shot("menu-after-grant"), "window-menu");
}

// The always-write toggles: the volume's own, then write-all, which greys
// the volume's toggle out and remounts the read-only volumes.
TEST_F(ViewsInBrowser, TheAlwaysWriteTogglesSaveRemountAndRedraw) {
  UI_REQUIRE_BROWSER();
  mountThree();
  open();
  auto& browser = session->browser();
  ASSERT_TRUE(browser.click("menubar"));
  const std::string toggleA = std::string("menu/") + kUuidA + "/이 디스크는 항상 쓰기로 연결";
  EXPECT_EQ(toggleState(toggleA), "false");
  ASSERT_TRUE(browser.click(toggleA));
  session->on_main([&] { settle(); });
  session->on_main([&] {
    EXPECT_TRUE(monitor->alwaysWrite(*listed(kUuidA)));
    EXPECT_EQ(remounts().size(), 2u);  // it was read-only
  });
  ASSERT_TRUE(browser.wait_until("document.getElementById('" + toggleA + "')?.getAttribute('aria-checked') == 'true'"));

  const std::string writeAll = "menu/모든 NTFS 디스크를 항상 쓰기로 연결";
  ASSERT_TRUE(browser.click(writeAll));
  session->on_main([&] { settle(); });
  session->on_main([&] { EXPECT_TRUE(monitor->settings.peek().writeAll); });
  EXPECT_EQ(toggleState(writeAll), "true");
  EXPECT_TRUE(browser.evaluate("document.getElementById('" + toggleA + "').disabled").get<bool>());
  EXPECT_FALSE(browser.click(toggleA));  // greyed out: nothing happens
  session->on_main([&] { EXPECT_TRUE(monitor->alwaysWrite(*listed(kUuidA))); });
  browser.screenshot(shot("menu-write-all"), "window-menu");
}

TEST_F(ViewsInBrowser, TheAboutButtonOpensTheAboutWindowInFront) {
  UI_REQUIRE_BROWSER();
  open();
  auto& browser = session->browser();
  ASSERT_TRUE(browser.click("menubar"));
  browser.screenshot(shot("menu-empty-extension-missing"), "window-menu");
  EXPECT_NE(browser.text("window-menu").find("VarnoNTFS 확장 프로그램을 찾을 수 없습니다."), std::string::npos);
  EXPECT_FALSE(browser.exists("menu/확장 프로그램 설정 열기"));

  ASSERT_TRUE(browser.click("menu/VarnoNTFS에 관하여"));
  ASSERT_TRUE(browser.exists("window-about"));
  session->on_main([&] { EXPECT_TRUE(application.isActive()); });
  const std::string about = browser.text("window-about");
  for (const char* line : {"VarnoNTFS", "버전 1.2.3 (45)", "Windows 디스크를 Mac에서 읽고 쓰기", "Varno Software",
                           "홈페이지", "www.varnontfs.com", "문의", "support@varnontfs.com"}) {
    EXPECT_NE(about.find(line), std::string::npos) << line << "\n" << about;
  }
  browser.screenshot(shot("about"), "window-about");
}

TEST_F(ViewsInBrowser, KoreanTextIsDrawnWithKoreanGlyphs) {
  UI_REQUIRE_BROWSER();
  mountThree();
  open();
  auto& browser = session->browser();
  ASSERT_TRUE(browser.click("menubar"));
  ASSERT_TRUE(browser.click("menu/VarnoNTFS에 관하여"));
  for (const char* window : {"window-menu", "window-about"}) {
    auto check = ui::testing::check_hangul(browser, window, ui::testing::screenshot_dir() / ("varnontfs-hangul-" + std::string(window)));
    EXPECT_TRUE(check.renders()) << window << ": " << check.syllables << " syllables, " << check.ink << " ink, "
                                 << check.changed << " changed";
  }
}

}  // namespace
}  // namespace varno::testing
