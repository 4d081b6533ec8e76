// A served desktop with a browser on its page: the usual start of a browser
// test. The server runs work through post_to_main when given, else on its
// own threads one at a time.
//
//   TEST(MenuInBrowser, GrantsOnce) {
//     UI_REQUIRE_BROWSER();
//     ui::Desktop desktop(scenes);
//     ui::testing::BrowserSession s(desktop);
//     s.browser().click("menubar");
//     s.browser().click("menu/<volume id>/이번만 쓰기 켜기");
//   }
#pragma once

#include "ui/browser.h"
#include "ui/desktop.h"
#include "ui/server.h"

namespace ui::testing {

class BrowserSession {
 public:
  explicit BrowserSession(Desktop& desktop, BrowserOptions options = {}, PostToMain post_to_main = {});

  Server& server() { return server_; }
  Browser& browser() { return browser_; }
  // Runs work where the server draws the model (see Server::run).
  void on_main(const std::function<void()>& work) { server_.run(work); }
  // Loads the page again.
  void reload();

 private:
  Server server_;
  Browser browser_;
};

}  // namespace ui::testing
