// A headless Chromium (Debian's /usr/bin/chromium) driven through its
// DevTools protocol over a pipe, for tests that use the served pages as a
// person would: open a page, click elements by id (real mouse events at the
// element's centre), read text, take screenshots into the build directory.
//
//   ui::testing::Browser browser;                 // fresh profile, 900 x 640
//   browser.open(server.url());
//   browser.click("menubar");                     // waits for the page the click loads
//   browser.text("window-menu");                  // innerText
//   browser.screenshot(ui::testing::screenshot_dir() / "menu.png", "window-menu");
//
// Every call throws std::runtime_error on failure (no element with that id,
// a timeout, the browser gone), with the end of the browser's log.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ui/pixels.h"

namespace ui::testing {

inline constexpr const char* kChromium = "/usr/bin/chromium";

struct BrowserOptions {
  int width = 900;   // viewport, CSS pixels
  int height = 640;
  double scale = 2;  // device pixels per CSS pixel in screenshots
  // Extra environment for the browser (for example FONTCONFIG_FILE).
  std::vector<std::pair<std::string, std::string>> environment;
  std::chrono::milliseconds timeout{30000};  // for each wait
};

class Browser {
 public:
  explicit Browser(BrowserOptions options = {});
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Loads the URL and waits until the page has loaded.
  void open(const std::string& url);
  // Clicks the centre of the element with this DOM id. When the element is
  // an enabled form control, waits for the page that the click loads.
  // Returns false when the element is disabled (the click then does nothing).
  bool click(const std::string& id);
  bool exists(const std::string& id);
  // innerText of the element, or of the whole page for an empty id.
  std::string text(const std::string& id = "");
  // Waits until a JavaScript condition holds, across page loads (the page
  // reloads itself when the model changes without a click); false on timeout.
  bool wait_until(const std::string& condition);
  // The value of a JavaScript expression (promises awaited), as JSON.
  nlohmann::json evaluate(const std::string& expression);
  // Writes a PNG of the element (or of the viewport for an empty id) and
  // returns its pixels.
  Pixels screenshot(const std::filesystem::path& file, const std::string& id = "");
  // The last lines the browser wrote to its error output.
  std::string log_tail() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Why no browser can run here, or none when one can.
std::optional<std::string> browser_unavailable();
// True under CI (CI=true), where browser tests must run rather than skip.
bool under_ci();
// Where tests put screenshots: <build>/screenshots (created on demand).
std::filesystem::path screenshot_dir();

}  // namespace ui::testing
