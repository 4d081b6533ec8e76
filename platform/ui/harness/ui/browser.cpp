/*
 * Drives a headless Chromium for tests over its DevTools pipe. The constructor starts the process,
 * opens a tab and attaches to it; from then on commands carry that session's id. Every action goes
 * through call, which writes one NUL-terminated JSON message and reads until the answer with the
 * same id arrives. Page loads are detected by marking the old page's window and waiting for a
 * complete page without the mark. The destructor ends the process group before it deletes the
 * temporary profile.
 */
#include "ui/browser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace ui::testing {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Collects six bits per character and emits a byte whenever eight are there. For "TWFu", T (19)
// and W (22) give 1238 in 12 bits; shifting right by 4 yields 77, 'M', and the 4 bits left over
// start the next byte. Old bits simply shift out of the unsigned value.
std::vector<std::uint8_t> base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) continue;  // padding and line breaks
    bits = (bits << 6) | unsigned(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(std::uint8_t((bits >> count) & 0xFF));
    }
  }
  return out;
}

// A file descriptor that closes itself.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  // The source is left with -1, so that only one object closes the descriptor.
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd = std::exchange(o.fd, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// A pipe end moved above the descriptors the browser expects (3 and 4), so
// that placing the other ends there cannot overwrite it.
Fd high(int fd) {
  // Picks the lowest free descriptor from 10 up. It closes on exec, so the browser keeps only the
  // copies made for it in launch.
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  if (moved < 0) throw std::runtime_error(fmt::format("fcntl: {}", std::strerror(errno)));
  return Fd(moved);
}

// A JSON string literal brings its own quotes and escapes, so an id that contains a quote cannot
// end the string early in a script.
std::string js_string(const std::string& s) { return json(s).dump(); }

}  // namespace

struct Browser::Impl {
  BrowserOptions options;
  std::filesystem::path profile;
  std::filesystem::path log;
  pid_t pid = -1;
  Fd to_browser;
  Fd from_browser;
  std::string pending;  // bytes read after the last complete message
  int next_id = 1;
  std::string session;

  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error(what + "\n--- browser log ---\n" + tail());
  }

  // The last 20 lines that do not mention dbus: of 25 such lines, those from index 5 on. Empty
  // when there is no log yet.
  std::string tail() const {
    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      if (line.find("dbus") == std::string::npos) lines.push_back(line);
    }
    std::string out;
    for (std::size_t i = lines.size() > 20 ? lines.size() - 20 : 0; i < lines.size(); ++i) out += lines[i] + "\n";
    return out;
  }

  // Creates the profile directory, the two pipes and the process. On failure pid stays -1, so
  // shut_down has nothing to end, and the constructor removes the profile.
  void launch() {
    char dir[] = "/tmp/ui-browser-XXXXXX";
    if (mkdtemp(dir) == nullptr) throw std::runtime_error(fmt::format("mkdtemp: {}", std::strerror(errno)));
    profile = dir;
    log = profile / "browser.log";

    int commands[2];
    int replies[2];
    if (pipe2(commands, O_CLOEXEC) != 0 || pipe2(replies, O_CLOEXEC) != 0) {
      throw std::runtime_error(fmt::format("pipe: {}", std::strerror(errno)));
    }
    // The browser's two ends are locals and close when launch returns. If the parent kept them, it
    // would not see the end of the pipe after the browser exits.
    Fd commands_read = high(commands[0]);
    to_browser = high(commands[1]);
    from_browser = high(replies[0]);
    Fd replies_write = high(replies[1]);

    std::vector<std::string> args = {
        kChromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--user-data-dir=" + profile.string(), "--remote-debugging-pipe", "--hide-scrollbars",
        "--force-color-profile=srgb", "--font-render-hinting=none", "--mute-audio", "about:blank"};
    // A map, so that a variable in options.environment replaces the inherited one instead of
    // appearing twice.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string_view::npos) env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
    }
    for (const auto& [k, v] : options.environment) env[k] = v;
    std::vector<std::string> env_lines;
    for (const auto& [k, v] : env) env_lines.push_back(k + "=" + v);
    // These arrays point into args and env_lines, which must stay unchanged until posix_spawn has
    // returned.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_lines) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With --remote-debugging-pipe, Chromium reads commands from descriptor 3 and writes replies
    // to 4. dup2 also clears the close-on-exec flag on the copies.
    posix_spawn_file_actions_adddup2(&actions, commands_read.fd, 3);
    posix_spawn_file_actions_adddup2(&actions, replies_write.fd, 4);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own process group, so that its helper processes end with it; the
    // default action for SIGPIPE, which this process ignores.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Group 0 means a new group whose id is the child's pid, which is why shut_down can signal
    // -pid.
    posix_spawnattr_setpgroup(&attributes, 0);
    // Without these flags the group and the signal default set above would be ignored.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    int rc = posix_spawn(&pid, kChromium, &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) {
      pid = -1;
      throw std::runtime_error(fmt::format("cannot start {}: {}", kChromium, std::strerror(rc)));
    }
  }

  // A pipe may accept only part of a long message, so this goes on from where the last write
  // stopped. A browser that has died shows up as an error here, since SIGPIPE is ignored.
  void write_all(const std::string& message) {
    std::size_t done = 0;
    while (done < message.size()) {
      ssize_t n = ::write(to_browser.fd, message.data() + done, message.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail(fmt::format("the browser stopped reading: {}", std::strerror(errno)));
      done += std::size_t(n);
    }
  }

  // The next message, or none when the deadline passes first.
  std::optional<json> read_message(Clock::time_point deadline) {
    for (;;) {
      // Looks in pending before reading, because one read can bring several messages or end inside
      // one. The rest after the NUL stays for the next call, and a message already complete is
      // returned even when the deadline has passed.
      auto end = pending.find('\0');
      if (end != std::string::npos) {
        std::string text = pending.substr(0, end);
        pending.erase(0, end + 1);
        return json::parse(text);
      }
      // Worked out anew in each round, so interrupted or partial reads do not extend the deadline.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{from_browser.fd, POLLIN, 0};
      int ready = ::poll(&p, 1, int(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) return std::nullopt;
      char buffer[65536];
      ssize_t n = ::read(from_browser.fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail("the browser closed its DevTools pipe");
      pending.append(buffer, std::size_t(n));
    }
  }

  // Sends a command (to the page's session unless browser_level) and returns
  // its result; protocol errors throw.
  json call(const std::string& method, json params = json::object(), bool browser_level = false) {
    int id = next_id++;
    json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    // Until the constructor has attached to the tab there is no session, and commands go to the
    // browser itself.
    if (!browser_level && !session.empty()) message["sessionId"] = session;
    write_all(message.dump() + std::string(1, '\0'));
    auto deadline = Clock::now() + options.timeout;
    for (;;) {
      auto reply = read_message(deadline);
      if (!reply) fail(fmt::format("no answer to {} within {} ms", method, options.timeout.count()));
      // Events have no id, and an answer to a call that timed out earlier has an older one; both
      // are dropped here.
      if (!reply->contains("id") || (*reply)["id"] != id) continue;  // events and late answers
      if (reply->contains("error")) throw std::runtime_error(fmt::format("{}: {}", method, (*reply)["error"].dump()));
      return reply->value("result", json::object());
    }
  }

  json evaluate(const std::string& expression) {
    // awaitPromise makes the browser answer only once a promise has settled, which settle relies
    // on; returnByValue asks for the value as JSON instead of a handle to it.
    json r = call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
    if (r.contains("exceptionDetails")) {
      throw std::runtime_error("script failed: " + r["exceptionDetails"].dump() + "\nin: " + expression);
    }
    // A result of undefined has no "value" and comes back as null.
    return r["result"].value("value", json());
  }

  // Asks every 20 ms until the condition holds or the timeout passes. A condition that throws is
  // retried like any other failure, so it ends in false, not in an exception.
  bool wait_until(const std::string& condition) {
    auto deadline = Clock::now() + options.timeout;
    // The !! turns any truthy value into true, which the comparison below needs.
    std::string expression = "document.readyState === 'complete' && !!(" + condition + ")";
    while (Clock::now() < deadline) {
      try {
        if (evaluate(expression) == json(true)) return true;
      } catch (const std::runtime_error&) {
        // The old page's context went away mid-call; ask the new one.
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Waits until a page other than the one marked by mark_page() has loaded.
  void wait_for_new_page() {
    // The mark lives on the window object, so a newly loaded document does not have it. mark_page
    // must run before the action that loads the page.
    if (!wait_until("!window.__uiSamePage")) fail("the page did not load in time");
  }

  void mark_page() { evaluate("window.__uiSamePage = true"); }

  json element_box(const std::string& id) {
    // Scrolls the element to the middle first, so that its centre can be clicked. left and top are
    // relative to the viewport, as mouse events need; x and y add the scroll offset, as the
    // screenshot clip needs. Doubled braces are fmt's escape for single ones.
    json box = evaluate(fmt::format(
        "(() => {{ const e = document.getElementById({}); if (!e) return null;"
        " e.scrollIntoView({{block: 'center', inline: 'center'}}); const r = e.getBoundingClientRect();"
        " return {{x: r.left + scrollX, y: r.top + scrollY, left: r.left, top: r.top, width: r.width,"
        " height: r.height, disabled: !!e.disabled, submits: !!e.form}}; }})()",
        js_string(id)));
    if (box.is_null()) fail(fmt::format("no element with id \"{}\" on the page", id));
    return box;
  }

  void settle() {
    // Waits for the fonts and then two animation frames: the second callback runs only after the
    // frame of the first, so pending layout changes have been drawn.
    evaluate("document.fonts.ready.then(() => new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))))");
  }

  // Asks the browser to close, gives it five seconds, then kills what is left of its group and
  // reaps it. Nothing may throw from here, as the destructor calls it; a second call returns at
  // once because pid is -1.
  void shut_down() {
    if (pid <= 0) return;
    try {
      json close = {{"id", next_id++}, {"method", "Browser.close"}};
      std::string bytes = close.dump() + std::string(1, '\0');
      (void)!::write(to_browser.fd, bytes.data(), bytes.size());
    } catch (...) {
    }
    to_browser.reset();
    auto deadline = Clock::now() + std::chrono::seconds(5);
    int status = 0;
    // waitpid returns 0 while the browser still runs; any other result ends the wait.
    while (waitpid(pid, &status, WNOHANG) == 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(-pid, SIGKILL);  // the browser's own process group: it and its helpers
    while (waitpid(pid, &status, WNOHANG) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    pid = -1;
  }
};

Browser::Browser(BrowserOptions options) : impl_(std::make_unique<Impl>()) {
  ::signal(SIGPIPE, SIG_IGN);  // a browser that dies must not take the test with it
  impl_->options = std::move(options);
  try {
    impl_->launch();
    // The first command also serves as the start-up check: its answer shows that the browser is up
    // and reading the pipe.
    impl_->call("Browser.getVersion", json::object(), true);
    json target = impl_->call("Target.createTarget", {{"url", "about:blank"}}, true);
    // With flatten, session messages travel on the same pipe and are told apart by a top-level
    // sessionId, which call adds.
    json attached = impl_->call("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}}, true);
    impl_->session = attached["sessionId"];
    impl_->call("Emulation.setDeviceMetricsOverride", {{"width", impl_->options.width},
                                                       {"height", impl_->options.height},
                                                       {"deviceScaleFactor", impl_->options.scale},
                                                       {"mobile", false}});
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the process and the
    // profile are cleaned up here.
    impl_->shut_down();
    std::error_code ignored;
    if (!impl_->profile.empty()) std::filesystem::remove_all(impl_->profile, ignored);
    throw;
  }
}

Browser::~Browser() {
  impl_->shut_down();
  std::error_code ignored;
  std::filesystem::remove_all(impl_->profile, ignored);
}

// Marks the old page, navigates and waits for a page without the mark. The URL must load a new
// document: a change of fragment alone keeps the window and its mark, and the wait would fail.
void Browser::open(const std::string& url) {
  impl_->mark_page();
  json r = impl_->call("Page.navigate", {{"url", url}});
  // A failed navigation is a normal answer with errorText, not a protocol error, so call does not
  // throw for it.
  if (r.contains("errorText")) impl_->fail(fmt::format("cannot open {}: {}", url, r["errorText"].dump()));
  impl_->wait_for_new_page();
}

// Clicks the centre of the element: left 100 and width 50 give x 125. An enabled element that
// belongs to a form is expected to load a new page, and the click fails if none comes. A disabled
// one gets the mouse events too, but the result is false.
bool Browser::click(const std::string& id) {
  json box = impl_->element_box(id);
  double x = box["left"].get<double>() + box["width"].get<double>() / 2;
  double y = box["top"].get<double>() + box["height"].get<double>() / 2;
  bool disabled = box["disabled"].get<bool>();
  bool loads = box["submits"].get<bool>() && !disabled;
  // Marked before the click, since the new page may load before the last mouse event is answered.
  if (loads) impl_->mark_page();
  impl_->call("Input.dispatchMouseEvent", {{"type", "mouseMoved"}, {"x", x}, {"y", y}});
  for (const char* type : {"mousePressed", "mouseReleased"}) {
    impl_->call("Input.dispatchMouseEvent",
                {{"type", type}, {"x", x}, {"y", y}, {"button", "left"}, {"buttons", 1}, {"clickCount", 1}});
  }
  if (loads) impl_->wait_for_new_page();
  return !disabled;
}

bool Browser::exists(const std::string& id) {
  return impl_->evaluate(fmt::format("!!document.getElementById({})", js_string(id))) == json(true);
}

std::string Browser::text(const std::string& id) {
  if (id.empty()) return impl_->evaluate("document.body.innerText").get<std::string>();
  // A missing element gives null and an empty one "", so only the missing one fails.
  json t = impl_->evaluate(fmt::format("document.getElementById({})?.innerText ?? null", js_string(id)));
  if (t.is_null()) impl_->fail(fmt::format("no element with id \"{}\" on the page", id));
  return t.get<std::string>();
}

bool Browser::wait_until(const std::string& condition) { return impl_->wait_until(condition); }

nlohmann::json Browser::evaluate(const std::string& expression) { return impl_->evaluate(expression); }

// Captures the viewport, or just the element's box when an id is given. The PNG is written to the
// file, and the returned pixels are decoded from the same bytes in memory.
Pixels Browser::screenshot(const std::filesystem::path& file, const std::string& id) {
  impl_->settle();
  json params = {{"format", "png"}};
  if (!id.empty()) {
    json box = impl_->element_box(id);
    params["clip"] = {{"x", box["x"]}, {"y", box["y"]}, {"width", box["width"]}, {"height", box["height"]}, {"scale", 1}};
  }
  json shot = impl_->call("Page.captureScreenshot", params);
  std::vector<std::uint8_t> png = base64_decode(shot["data"].get<std::string>());
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
  if (!out) impl_->fail(fmt::format("cannot write {}", file.string()));
  return decode_png(png);
}

std::string Browser::log_tail() const { return impl_->tail(); }

// Returns the reason when Chromium cannot be executed, and none when it can.
std::optional<std::string> browser_unavailable() {
  if (::access(kChromium, X_OK) != 0) return fmt::format("{} is not installed", kChromium);
  return std::nullopt;
}

bool under_ci() {
  const char* ci = std::getenv("CI");
  // Only the exact text "true" counts; CI=1 or an unset variable gives false.
  return ci != nullptr && std::string_view(ci) == "true";
}

std::filesystem::path screenshot_dir() { return UI_SCREENSHOT_DIR; }

}  // namespace ui::testing
