/*
 * Runs the real HTTP server on a local port and talks to it with an httplib client. Requests that
 * need the desktop are handed to the main thread through a poster function, and the client waits
 * for the result. The tests supply either a working loop, to see where clicks run, or a poster
 * that merely stores tasks, to hold a request pending while the server is stopped or ended. Others
 * check which hosts and origins are refused.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "demo_app.h"
#include "ui/server.h"

namespace {

using namespace ui;

// A main thread of our own: runs posted tasks in order until stopped.
class MainLoop {
 public:
  MainLoop() : thread_([this] { run(); }) {}
  // Sets the flag under the mutex so the waiting thread cannot miss it, then joins. Tasks still
  // queued are run first, because run() returns on an empty queue.
  ~MainLoop() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  // The returned function keeps a pointer to this loop, so the loop must outlive whoever posts
  // through it.
  PostToMain poster() {
    return [this](std::function<void()> task) {
      {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
      }
      wake_.notify_all();
    };
  }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return done_ || !tasks_.empty(); });
      // Waking with an empty queue means done_ was set.
      if (tasks_.empty()) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      // The task runs without the lock, so it can post further tasks itself and other threads are
      // not held up.
      lock.unlock();
      task();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool done_ = false;
  // Declared last so that the mutex, queue and flag are constructed before the new thread uses
  // them.
  std::thread thread_;
};

// Ids contain spaces and Hangul, which have to be percent-encoded in a form body.
std::string form(const std::string& id) { return "id=" + httplib::detail::encode_query_param(id); }

TEST(Server, ServesThePageAndRunsClickedControlsOnTheMainThread) {
  demo::Model model;
  Desktop desktop(demo::scenes(model));
  // Declared before the server, and so destroyed after it, because the server posts to it.
  MainLoop main;
  std::thread::id ran_on;
  Server server(desktop, main.poster());
  int port = server.start();
  ASSERT_GT(port, 0);
  EXPECT_EQ(server.url(), "http://127.0.0.1:" + std::to_string(port) + "/");
  httplib::Client client("127.0.0.1", port);

  auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page->body.find(R"(id="menubar")"), std::string::npos);

  auto opened = client.Post("/act", form("menubar"), "application/x-www-form-urlencoded");
  ASSERT_TRUE(opened);
  // 303 makes a browser fetch the page with GET, so reloading does not repeat the click.
  EXPECT_EQ(opened->status, 303);
  EXPECT_EQ(opened->get_header_value("Location"), "/");
  EXPECT_EQ(opened->get_header_value("X-Activation"), "ran");

  // Set after the menu was opened, so it records the thread of the next change. The press raises
  // presses, which the drawn views read, and the callback runs on the thread that made the change.
  desktop.set_on_change([&] { ran_on = std::this_thread::get_id(); });
  auto pressed = client.Post("/act", form("menu/이번만 쓰기 켜기"), "application/x-www-form-urlencoded");
  ASSERT_TRUE(pressed);
  EXPECT_EQ(pressed->get_header_value("X-Activation"), "ran");
  EXPECT_EQ(model.presses.peek(), 1);
  EXPECT_EQ(ran_on, main.id());

  auto outline = client.Get("/outline");
  ASSERT_TRUE(outline);
  EXPECT_NE(outline->body.find("Text \"누른 횟수: 1\""), std::string::npos) << outline->body;
  auto generation = client.Get("/generation");
  ASSERT_TRUE(generation);
  EXPECT_EQ(generation->body, std::to_string(desktop.generation()));

  auto missing = client.Post("/act", form("menu/없는 단추"), "application/x-www-form-urlencoded");
  ASSERT_TRUE(missing);
  // An unknown id also leads back to the page; the header alone tells the outcome.
  EXPECT_EQ(missing->status, 303);
  EXPECT_EQ(missing->get_header_value("X-Activation"), "missing");
}

TEST(Server, RefusesOtherHostsAndPostsFromOtherOrigins) {
  demo::Model model;
  Desktop desktop(demo::scenes(model));
  Server server(desktop);
  int port = server.start();
  httplib::Client client("127.0.0.1", port);
  std::string own = "http://127.0.0.1:" + std::to_string(port);
  struct Case {
    const char* name;
    httplib::Headers headers;
    int status;
  };
  std::vector<Case> cases = {
      {"own origin", {{"Origin", own}}, 303},
      {"localhost", {{"Host", "localhost:" + std::to_string(port)}, {"Origin", "http://localhost:" + std::to_string(port)}}, 303},
      {"no origin (not a browser)", {}, 303},
      {"other origin", {{"Origin", "http://evil.example"}}, 403},
      {"other port", {{"Origin", "http://127.0.0.1:1"}}, 403},
      {"rebound name", {{"Host", "evil.example:" + std::to_string(port)}}, 403},
  };
  for (const Case& c : cases) {
    // Headers from the case replace the client's own Host. The rebound name is refused for its
    // Host even though it sends no Origin, and a different port on the same address counts as
    // another origin.
    auto r = client.Post("/act", c.headers, form("menubar"), "application/x-www-form-urlencoded");
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
  }
  // Each accepted post switches the menu: shown, hidden, shown again.
  EXPECT_TRUE(desktop.menu_shown());  // three of the posts went through
  auto foreign_get = client.Get("/", {{"Host", "evil.example"}});
  ASSERT_TRUE(foreign_get);
  EXPECT_EQ(foreign_get->status, 403);
}

TEST(Server, StopsWhileARequestWaitsForABusyMainThread) {
  demo::Model model;
  Desktop desktop(demo::scenes(model));
  std::promise<void> posted;
  std::vector<std::function<void()>> never_run;
  std::mutex m;
  Server server(desktop, [&](std::function<void()> task) {
    std::lock_guard lock(m);
    never_run.push_back(std::move(task));
    // A promise can be fulfilled once; a second set_value() would throw.
    if (never_run.size() == 1) posted.set_value();
  });
  int port = server.start();
  auto answer = std::async(std::launch::async, [port] {
    httplib::Client client("127.0.0.1", port);
    auto r = client.Get("/");
    return r ? r->status : -1;
  });
  // Stopping earlier could miss the case under test: the request must already be waiting for the
  // main thread.
  posted.get_future().wait();
  server.stop();
  EXPECT_EQ(answer.get(), 503);
  std::lock_guard lock(m);
  // The requests behind these tasks were answered long ago, so a task must cope with nobody
  // waiting for it.
  for (auto& task : never_run) task();  // the main thread catching up later is harmless
}

// Once the application has ended, every page says so at once: the page
// that posted "quit" and a page still open elsewhere both get there.
TEST(Server, AfterTheApplicationEndedThePagesSaySo) {
  demo::Model model;
  Desktop desktop(demo::scenes(model));
  std::vector<std::function<void()>> never_run;  // the main loop is gone
  std::mutex m;
  Server server(desktop, [&](std::function<void()> task) {
    std::lock_guard lock(m);
    never_run.push_back(std::move(task));
  });
  int port = server.start();
  auto waiting = std::async(std::launch::async, [port] {
    httplib::Client client("127.0.0.1", port);
    auto r = client.Get("/");  // asked before the end: waits for the main thread
    return r ? r->body : std::string();
  });
  for (;;) {
    // The lock is released on each round, which gives the poster a chance to store the task.
    std::lock_guard lock(m);
    if (!never_run.empty()) break;
  }
  // Unlike stop(), this answers the waiting request with the closing page instead of a 503, and
  // the server keeps answering new requests.
  server.end("데모", "데모를 종료했습니다.", std::chrono::seconds(30));
  EXPECT_NE(waiting.get().find(R"(<p class="ended-message" id="ended">데모를 종료했습니다.</p>)"), std::string::npos);

  httplib::Client client("127.0.0.1", port);
  auto generation = client.Get("/generation");
  ASSERT_TRUE(generation);
  EXPECT_EQ(generation->body, "ended");  // an open page reloads into the end
  auto posted = client.Post("/act", form("menubar"), "application/x-www-form-urlencoded");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 303);
  // The post was redirected as usual but never reached the desktop.
  EXPECT_FALSE(desktop.menu_shown());
  auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("데모를 종료했습니다."), std::string::npos);
  EXPECT_EQ(page->body.find("<script>"), std::string::npos);
  server.stop();
}

}  // namespace
