// The application's windows in a real browser: headless Chromium on the
// served page, clicking the controls as a person would, then the monitor's
// state and the page's new content; screenshots of the menu window in a few
// states and of the About window, with Korean drawn as Korean glyphs.
#include <gtest/gtest.h>

#include <fstream>

#include "app_fixture.h"
#include "platform_windows.h"
#include "ui/browser_test.h"
#include "ui/hangul.h"
#include "ui/session.h"
#include "view_texts.h"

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
  void open(ui::testing::BrowserOptions options = {}) {
    launch();
    around = std::make_unique<PlatformWindows>(*desktop, *app, center, *workspace, modules);
    session = std::make_unique<ui::testing::BrowserSession>(*desktop, std::move(options));
  }
  ~ViewsInBrowser() override {
    session.reset();
    around.reset();
  }
  // Hides and shows the menu window: it rescans when shown.
  void reopenMenu() {
    ASSERT_TRUE(session->browser().click("menubar"));
    ASSERT_TRUE(session->browser().click("menubar"));
  }
  double number(const std::string& expression) { return session->browser().evaluate(expression).get<double>(); }

  std::unique_ptr<PlatformWindows> around;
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

// Eight volumes of every kind, shown one, three and eight at a time.
mounts::FakeVolume volumeNumber(int n) {
  const std::string uuid = "5652E54F-4E54-4653-0000-00000000001" + std::to_string(n);
  static const char* names[] = {"사진 백업", "Windows", "USB", "Backup 2", "Backup 10", "Camera", "Music", "Work"};
  auto volume = moduleVolume("/media/v" + std::to_string(n), names[n], uuid);
  volume.blocks = 250'000'000 / (n + 1);
  volume.availableBlocks = 31'000'000 / (n + 1);
  switch (n % 4) {
    case 0: volume.readOnly = true; break;  // no status: may be granted writing
    case 1:
      volume.readOnly = true;
      shared::writeStatus({names[n], false, shared::ReadOnlyReason::needsRepair, std::nullopt,
                           shared::RepairProgress::running, foundation::Date::now()},
                          *foundation::UUID::fromString(uuid));
      break;
    case 2: break;  // writable
    case 3:
      volume.readOnly = true;
      shared::writeStatus({names[n], false, shared::ReadOnlyReason::windowsHibernated, std::nullopt, std::nullopt,
                           foundation::Date::now()},
                          *foundation::UUID::fromString(uuid));
      break;
  }
  return volume;
}

// Every row is as wide as the menu; the menu stays within the screen, its
// volume list scrolling when it holds more than fits, its other items in
// view. The warning's "›" is drawn at the text's own size.
TEST_F(ViewsInBrowser, MenusWithOneThreeAndEightVolumes) {
  UI_REQUIRE_BROWSER();
  installModule(kModulePath, false);  // the warning box shows too
  table.mount(volumeNumber(0));
  ui::testing::BrowserOptions screen;
  screen.height = 1000;  // three volumes fit, eight do not
  open(screen);
  auto& browser = session->browser();
  ASSERT_TRUE(browser.click("menubar"));
  int mounted = 1;
  for (int shown : {1, 3, 8}) {
    SCOPED_TRACE(std::to_string(shown) + " volumes");
    for (; mounted < shown; ++mounted) session->on_main([&] { table.mount(volumeNumber(mounted)); });
    reopenMenu();
    const std::string rows = "[...document.querySelectorAll('#window-menu .scroll > .vstack > .vstack')]";
    ASSERT_EQ(number(rows + ".length"), shown);
    const double right = number("document.querySelector('#window-menu .divider').getBoundingClientRect().right");
    EXPECT_EQ(number(rows + ".filter(r => Math.abs(r.getBoundingClientRect().right - " + std::to_string(right) +
                     ") > 0.5).length"),
              0)
        << "rows fill the menu's width";
    EXPECT_LE(number("document.getElementById('window-menu').getBoundingClientRect().bottom"),
              number("window.innerHeight"));
    EXPECT_LE(number("document.getElementById('menu/종료').getBoundingClientRect().bottom"),
              number("window.innerHeight"));
    const bool scrolls = number("(e => e.scrollHeight - e.clientHeight)(document.querySelector('#window-menu .scroll'))") > 0;
    EXPECT_EQ(scrolls, shown == 8);
    browser.screenshot(shot("menu-" + std::to_string(shown) + (shown == 1 ? "-volume" : "-volumes")), "window-menu");
  }
  // The last row can be scrolled to and used.
  EXPECT_TRUE(browser.exists("menu/5652E54F-4E54-4653-0000-000000000017/이 디스크는 항상 쓰기로 연결"));
  ASSERT_TRUE(browser.click("menu/5652E54F-4E54-4653-0000-000000000014/이번만 쓰기 켜기"));
  session->on_main([&] { settle(); });
  session->on_main([&] { EXPECT_TRUE(monitor->settings.peek().volumes.contains("5652E54F-4E54-4653-0000-000000000014")); });

  // "›" as wide as a narrow letter of the text, not a full-width sign.
  const std::string separator =
      "(() => { const box = document.querySelector('#window-menu .f-callout.wraps');"
      " const node = [...box.childNodes].find(n => n.textContent.includes('›'));"
      " const at = node.textContent.indexOf('›'); const range = document.createRange();"
      " range.setStart(node, at); range.setEnd(node, at + 1);"
      " return range.getBoundingClientRect().width / parseFloat(getComputedStyle(box).fontSize); })()";
  EXPECT_LT(number(separator), 0.5);
}

// A volume mounted while the application runs gets its banner on the page;
// the banner's "쓰기 켜기" grants writing once and remounts; the writable
// mount's banner replaces it, and closing that one takes it away.
TEST_F(ViewsInBrowser, ANotificationBannerGrantsWritingWithItsAction) {
  UI_REQUIRE_BROWSER();
  installModule(kModulePath, true);
  open();
  auto& browser = session->browser();
  ASSERT_TRUE(browser.click("menubar"));
  session->on_main([&] {
    auto volume = moduleVolume("/media/new", "사진 백업", kUuidA);
    volume.readOnly = true;
    table.mount(volume);
    loop->runPending();
  });
  const std::string banner = std::string("banners/volume-") + kUuidA;
  ASSERT_TRUE(browser.wait_until("document.getElementById('" + banner + "/enable-writes')"));
  const std::string text = browser.text("banners");
  for (const char* line : {"VarnoNTFS", "NTFS 디스크 '사진 백업'", "읽기 전용으로 연결했습니다. 이 알림을 누르면 쓰기를 켭니다.",
                           "쓰기 켜기"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  browser.screenshot(shot("notification-banner"), "banners");

  backend->setBeforeMount([](mounts::FakeVolume& volume) { volume.readOnly = false; });
  ASSERT_TRUE(browser.click(banner + "/enable-writes"));
  session->on_main([&] { settle(); });
  session->on_main([&] {
    EXPECT_EQ(monitor->settings.peek().volumes.at(kUuidA).grantedUntil, foundation::Date(kStartDate + 120));
    EXPECT_EQ(remounts(), (std::vector<std::string>{"unmount " + std::string(kUuidA), "mount " + std::string(kUuidA)}));
    EXPECT_FALSE(listed(kUuidA)->readOnly);
  });
  ASSERT_TRUE(browser.wait_until("(document.getElementById('banners')?.innerText || '').includes('읽기/쓰기로 연결했습니다.')"));
  EXPECT_FALSE(browser.exists(banner + "/enable-writes"));
  ASSERT_TRUE(browser.click(banner + "/dismiss"));
  EXPECT_FALSE(browser.exists("banners"));
  session->on_main([&] { EXPECT_EQ(center.deliveredNotifications().size(), 1u); });  // still in the list
}

// "업데이트 확인…" answers in the update framework's window: a newer version
// with what it brings, the running version being the latest, or a feed that
// cannot be read.
TEST_F(ViewsInBrowser, TheUpdateAnswerIsOnThePage) {
  UI_REQUIRE_BROWSER();
  installModule(kModulePath, true);
  struct Case {
    const char* name;
    const char* feed;  // nullptr: no feed file
    std::vector<std::string> lines;
  } cases[] = {
      {"available", R"({"version":"1.1.0","notes":"큰 폴더를 더 빨리 엽니다.\n정리하는 동안에도 메뉴가 멈추지 않습니다."})",
       {"VarnoNTFS의 새 버전이 있습니다.", "VarnoNTFS 1.1.0을(를) 사용할 수 있습니다. 지금 쓰는 버전은 1.0.0입니다.",
        "이 버전의 새로운 점", "큰 폴더를 더 빨리 엽니다.\n정리하는 동안에도 메뉴가 멈추지 않습니다."}},
      {"up-to-date", R"({"version":"1.0.0"})",
       {"최신 버전을 쓰고 있습니다.", "VarnoNTFS 1.0.0이(가) 지금 나와 있는 가장 새 버전입니다."}},
      {"unreadable", nullptr, {"업데이트를 확인하지 못했습니다.", "업데이트 정보를 읽을 수 없습니다. 나중에 다시 확인해 주세요."}},
  };
  open();
  auto& browser = session->browser();
  ASSERT_TRUE(browser.click("menubar"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(root_.path() / "feed.json");
    if (c.feed) std::ofstream(root_.path() / "feed.json") << c.feed;
    ASSERT_TRUE(browser.click("menu/업데이트 확인…"));
    session->on_main([&] { loop->runPending(); });
    ASSERT_TRUE(browser.wait_until("document.getElementById('window-software-update')"));
    const std::string text = browser.text("window-software-update");
    for (const auto& line : c.lines) EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    browser.screenshot(shot(std::string("update-") + c.name), "window-software-update");
    ASSERT_TRUE(browser.click("software-update/확인"));
    EXPECT_FALSE(browser.exists("window-software-update"));
  }
}

// "확장 프로그램 설정 열기" opens the settings pane, which shows where the
// registration is kept; switching the module on there is noticed at the
// application's next tick.
TEST_F(ViewsInBrowser, TheExtensionsPaneTurnsTheModuleOn) {
  UI_REQUIRE_BROWSER();
  installModule(kModulePath, false);
  open();
  auto& browser = session->browser();
  ASSERT_TRUE(browser.click("menubar"));
  ASSERT_TRUE(browser.click("menu/확장 프로그램 설정 열기"));
  ASSERT_TRUE(browser.exists("window-system-settings"));
  const std::string pane = browser.text("window-system-settings");
  EXPECT_NE(pane.find("등록 정보가 있는 곳: " + (root_.path() / "modules").string()), std::string::npos) << pane;
  EXPECT_NE(pane.find("설치된 곳: " + kModulePath.string()), std::string::npos) << pane;
  browser.screenshot(shot("extensions-pane"), "window-system-settings");
  ASSERT_TRUE(browser.click("system-settings/" + moduleIdentifier()));
  session->on_main([&] { loop->advance(kTickSeconds); });
  ASSERT_TRUE(browser.wait_until("!document.getElementById('window-menu').innerText.includes('VarnoNTFS 확장 프로그램이 꺼져 있습니다.')"));
  session->on_main([&] { EXPECT_EQ(monitor->extensionState.peek(), ExtensionState::enabled()); });
}

// After "종료" the page says that the application has quit.
TEST_F(ViewsInBrowser, AfterQuitThePageSaysSo) {
  UI_REQUIRE_BROWSER();
  open();
  auto& browser = session->browser();
  ASSERT_TRUE(browser.click("menubar"));
  ASSERT_TRUE(browser.click("menu/종료"));
  session->on_main([&] { EXPECT_TRUE(application.terminated()); });
  session->server().end(std::string(kAppName), std::string(kQuitMessage), std::chrono::milliseconds(0));
  ASSERT_TRUE(browser.wait_until("document.getElementById('ended')"));
  EXPECT_EQ(browser.text("ended"), "VarnoNTFS를 종료했습니다.");
  browser.screenshot(shot("quit"));
}

}  // namespace
}  // namespace varno::testing
