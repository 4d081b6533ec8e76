// Serves the desktop as a web page on the loopback address, so that a person
// (or a browser test) can use the application's windows: every click posts a
// control id, the server runs that control on the application's main thread
// and sends the browser back to the page, drawn anew.
//
//   ui::Server server(desktop, [&](std::function<void()> task) { loop.post(std::move(task)); });
//   int port = server.start();        // 0: any free port; see url()
//   ...
//   server.stop();                     // also done by the destructor
//
// Routes: GET / (the page), GET /outline (the same as text), GET /generation
// (a number that changes with what is on screen; the page polls it), POST
// /act with the form field id (answers 303 to / and X-Activation: ran,
// disabled or missing). Requests must name the server's own host and port,
// and posts from another origin are refused, so other web pages cannot work
// the controls.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "ui/desktop.h"

namespace ui {

// Runs a task on the application's main thread, later or now.
using PostToMain = std::function<void(std::function<void()>)>;

class Server {
 public:
  // Without post_to_main, work runs on the server's threads one at a time.
  // The desktop outlives the server.
  explicit Server(Desktop& desktop, PostToMain post_to_main = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds 127.0.0.1 (port 0: a free one) and serves on a thread of its own;
  // returns the port. Throws std::runtime_error when it cannot bind.
  int start(int port = 0);
  // Stops serving; requests waiting for the main thread give up. Safe to
  // call on the main thread.
  void stop();

  // The application has ended (its main loop is gone): from now on every
  // page is one that says `message`, and posts do nothing. Waits until a
  // browser has been shown that page (the page that asked to quit loads it
  // next) or `linger` has passed, so that the browser is not left with a
  // refused connection. Call before stop().
  void end(std::string title, std::string message, std::chrono::milliseconds linger);

  // Runs work as requests do (on the main thread, or under the server's lock
  // when there is none) and waits for it: how a test changes the model while
  // the server may be drawing it.
  void run(const std::function<void()>& work);

  int port() const;
  std::string url() const;  // "http://127.0.0.1:<port>/"

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ui
