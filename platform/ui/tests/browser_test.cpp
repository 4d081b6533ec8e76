/*
 * Runs the demo application in a real browser and compares what the page shows with what the model
 * holds. Each test builds a model, a desktop over it and a session over the desktop, in that
 * order, so that destruction ends the session before the objects it uses. Clicks name controls by
 * their element id, and the page is examined through its text or through JavaScript.
 */
#include "ui/browser_test.h"

#include <unistd.h>

#include <fstream>

#include "demo_app.h"
#include "ui/hangul.h"
#include "ui/session.h"

namespace {

using namespace ui;
using ui::testing::BrowserSession;

std::filesystem::path shot(const std::string& name) { return ui::testing::screenshot_dir() / ("ui-demo-" + name + ".png"); }

// One continuous walk in which later steps rely on the state left by earlier ones, so steps that
// must succeed use ASSERT and stop the test.
TEST(Browser, ClicksRunTheTreesActionsAndThePageShowsTheNewState) {
  UI_REQUIRE_BROWSER();
  demo::Model model;
  Desktop desktop(demo::scenes(model));
  BrowserSession session(desktop);
  ui::testing::Browser& browser = session.browser();

  // Nothing has opened the menu yet; without this check, finding it after the click would prove
  // little.
  EXPECT_FALSE(browser.exists("window-menu"));
  ASSERT_TRUE(browser.click("menubar"));
  ASSERT_TRUE(browser.exists("window-menu"));
  // Opening the menu has run its on_appear action exactly once.
  EXPECT_EQ(model.appeared, 1);
  browser.screenshot(shot("menu"), "window-menu");

  ASSERT_TRUE(browser.click("menu/이번만 쓰기 켜기"));
  // The model is checked before the page, so a failure shows whether the action or the drawing
  // went wrong.
  EXPECT_EQ(model.presses.peek(), 1);
  EXPECT_NE(browser.text("window-menu").find("누른 횟수: 1"), std::string::npos) << browser.text("window-menu");
  // The menu bar label depends on the press count too: above 0 it switches to the filled drive.
  EXPECT_EQ(browser.evaluate("document.querySelector('#menubar svg').dataset.symbol"), "externaldrive.fill");

  // The id is built from the control's title and contains spaces, so it is looked up with
  // getElementById instead of a CSS selector.
  const std::string toggle = "menu/이 디스크는 항상 쓰기로 연결";
  EXPECT_EQ(browser.evaluate("document.getElementById('" + toggle + "').getAttribute('aria-checked')"), "false");
  ASSERT_TRUE(browser.click(toggle));
  EXPECT_TRUE(model.always.peek());
  EXPECT_EQ(browser.evaluate("document.getElementById('" + toggle + "').getAttribute('aria-checked')"), "true");
  // The slash in the id has to be escaped for CSS. Four backslashes here become two in the
  // JavaScript source and one in the selector, giving #menu\/disk-1.
  EXPECT_EQ(browser.evaluate("document.querySelector('#menu\\\\/disk-1 svg').dataset.symbol"), "pencil");
  browser.screenshot(shot("menu-after-clicks"), "window-menu");

  ASSERT_TRUE(browser.click("menu/VarnoNTFS에 관하여"));
  ASSERT_TRUE(browser.exists("window-about"));
  EXPECT_NE(browser.text("window-about").find("Windows 디스크를 Mac에서 읽고 쓰기"), std::string::npos);
  browser.screenshot(shot("desktop"));
  browser.screenshot(shot("about"), "window-about");
  // The demo's about view defines no such control; it belongs to the window around the view.
  ASSERT_TRUE(browser.click("about/close"));
  EXPECT_FALSE(browser.exists("window-about"));
}

TEST(Browser, DisabledControlsCannotBeClicked) {
  UI_REQUIRE_BROWSER();
  demo::Model model;
  // Set before the session exists, so the first page already shows the button disabled.
  model.locked.set(true);
  Desktop desktop(demo::scenes(model));
  desktop.show_menu();
  BrowserSession session(desktop);
  // The click has to report failure, and the count below confirms that the action did not run
  // either.
  EXPECT_FALSE(session.browser().click("menu/이번만 쓰기 켜기"));
  EXPECT_EQ(model.presses.peek(), 0);
}

TEST(Browser, PageFollowsModelChangesMadeWithoutAClick) {
  UI_REQUIRE_BROWSER();
  demo::Model model;
  Desktop desktop(demo::scenes(model));
  desktop.show_menu();
  BrowserSession session(desktop);
  ui::testing::Browser& browser = session.browser();
  // Changing the model through on_main keeps the change from overlapping with a drawing. No click
  // reloads the page here, so the test has to wait until the page notices.
  session.on_main([&] { model.presses.set(41); });  // as a timer would
  EXPECT_TRUE(browser.wait_until("document.getElementById('window-menu').innerText.includes('누른 횟수: 41')"));
  EXPECT_NE(browser.text("window-menu").find("누른 횟수: 41"), std::string::npos);
}

TEST(Browser, KoreanTextIsDrawnWithKoreanGlyphs) {
  UI_REQUIRE_BROWSER();
  demo::Model model;
  Desktop desktop(demo::scenes(model));
  desktop.show_menu();
  BrowserSession session(desktop);
  auto check = ui::testing::check_hangul(session.browser(), "window-menu", ui::testing::screenshot_dir() / "ui-hangul");
  // Guards against a pass on a page with hardly any Hangul to judge.
  EXPECT_GT(check.syllables, 30u);
  EXPECT_TRUE(check.renders()) << "ink " << check.ink << ", changed " << check.changed;
}

// The same check with only a font that has no Hangul: the boxes drawn in
// place of the syllables look alike, so the check must report them.
TEST(Browser, KoreanGlyphCheckCatchesBoxes) {
  UI_REQUIRE_BROWSER();
  // The process id keeps test runs at the same time out of each other's directory.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("ui-fonts-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    // The inner block closes the stream, so the file is fully written before the browser reads it.
    std::ofstream conf(dir / "fonts.conf");
    conf << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n"
            "<dir>/usr/share/fonts/truetype/dejavu</dir>\n<cachedir>"
         << (dir / "cache").string() << "</cachedir>\n</fontconfig>\n";
  }
  demo::Model model;
  Desktop desktop(demo::scenes(model));
  desktop.show_menu();
  ui::testing::BrowserOptions options;
  // Points fontconfig at the file above in place of the system configuration, for this browser
  // only.
  options.environment = {{"FONTCONFIG_FILE", (dir / "fonts.conf").string()}};
  {
    // The block ends the session before the font directory is removed.
    BrowserSession session(desktop, options);
    auto check = ui::testing::check_hangul(session.browser(), "window-menu", ui::testing::screenshot_dir() / "ui-hangul-boxes");
    EXPECT_GT(check.syllables, 30u);
    // Some ink must be present, so that the failed check below comes from boxes and not from a
    // blank page.
    EXPECT_GT(check.ink, 0u);
    EXPECT_FALSE(check.renders()) << "changed " << check.changed;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
