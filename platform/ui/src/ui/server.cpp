/*
 * Serves the desktop over HTTP on the loopback address. Handlers run on the HTTP library's
 * threads; drawing, outlines and clicks go through on_main(), which posts a Job and waits for its
 * result. start() binds and then listens on its own thread, end() replaces the page with a final
 * one, and stop() releases waiting requests and joins the thread.
 */
#include "ui/server.h"

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <fmt/format.h>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "ui/html_renderer.h"

namespace ui {

namespace {

constexpr const char* kHost = "127.0.0.1";
constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr const char* kPlain = "text/plain; charset=utf-8";

// One piece of work for the main thread; owns its result, so a request that
// gives up waiting leaves nothing dangling.
struct Job {
  std::function<std::string()> body;
  std::mutex mutex;
  std::condition_variable done_signal;
  bool done = false;
  std::string result;
  std::exception_ptr error;

  void run() {
    std::string r;
    std::exception_ptr e;
    try {
      r = body();
    } catch (...) {
      e = std::current_exception();
    }
    // Taken only after the body has run, so the waiting request can keep checking for a stop
    // during long work.
    std::lock_guard lock(mutex);
    result = std::move(r);
    error = e;
    done = true;
    done_signal.notify_all();
  }
};

const char* activation_word(Desktop::Activation a) {
  switch (a) {
    case Desktop::Activation::ran: return "ran";
    case Desktop::Activation::disabled: return "disabled";
    case Desktop::Activation::missing: return "missing";
  }
  return "missing";
}

}  // namespace

struct Server::Impl {
  Desktop& desktop;
  PostToMain post_to_main;
  std::mutex inline_mutex;  // serialises work when there is no main thread to post to
  httplib::Server http;
  std::thread thread;
  std::atomic<bool> stopping{false};
  int port = 0;
  // Set once the application has ended.
  std::mutex ended_mutex;
  std::condition_variable ended_shown;
  std::optional<std::string> ended_page;
  // Guarded by ended_mutex, like ended_page.
  bool ended_served = false;

  std::optional<std::string> ended() {
    std::lock_guard lock(ended_mutex);
    return ended_page;
  }
  void serve_ended(httplib::Response& res, const std::string& page) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(page, kHtml);
    std::lock_guard lock(ended_mutex);
    ended_served = true;
    ended_shown.notify_all();
  }

  Impl(Desktop& d, PostToMain post) : desktop(d), post_to_main(std::move(post)) {}

  // Runs body on the main thread and waits; none when the server stops first.
  std::optional<std::string> on_main(std::function<std::string()> body) {
    // Without a post function the body runs on the calling thread. The mutex is not recursive, so
    // a body must not call on_main() again.
    if (!post_to_main) {
      std::lock_guard lock(inline_mutex);
      return body();
    }
    // Owned by both the waiter and the posted lambda, so either may let go first.
    auto job = std::make_shared<Job>();
    job->body = std::move(body);
    post_to_main([job] { job->run(); });
    std::unique_lock lock(job->mutex);
    while (!job->done) {
      // Nothing signals done_signal on a stop or an end, hence the wake-up every 100 ms. ended()
      // takes ended_mutex while the job's mutex is held; never lock the two the other way round.
      if (stopping.load() || ended()) return std::nullopt;
      job->done_signal.wait_for(lock, std::chrono::milliseconds(100));
    }
    // An exception from the body surfaces in the request's thread, where the exception handler
    // turns it into a 500.
    if (job->error) std::rethrow_exception(job->error);
    return job->result;
  }

  bool own_host(const httplib::Request& req) const {
    std::string host = req.get_header_value("Host");
    return host == fmt::format("{}:{}", kHost, port) || host == fmt::format("localhost:{}", port);
  }

  // A request without an Origin header passes, as sent by clients other than browsers; one that
  // names another origin does not.
  bool same_origin(const httplib::Request& req) const {
    if (!req.has_header("Origin")) return true;
    std::string origin = req.get_header_value("Origin");
    return origin == fmt::format("http://{}:{}", kHost, port) || origin == fmt::format("http://localhost:{}", port);
  }

  void unavailable(httplib::Response& res) { res.status = 503; res.set_content("stopping\n", kPlain); }

  void routes() {
    http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      // Runs before every route; Unhandled lets normal routing go on.
      if (own_host(req) && (req.method != "POST" || same_origin(req))) return httplib::Server::HandlerResponse::Unhandled;
      res.status = 403;
      res.set_content("forbidden\n", kPlain);
      return httplib::Server::HandlerResponse::Handled;
    });
    http.Get("/", [this](const httplib::Request&, httplib::Response& res) {
      if (auto last = ended()) return serve_ended(res, *last);
      auto page = on_main([this] { return html_page(desktop); });
      // Checked again because the application may end while the request waits; a page that was
      // still drawn is served normally.
      if (auto last = ended(); !page && last) return serve_ended(res, *last);
      if (!page) return unavailable(res);
      res.set_header("Cache-Control", "no-store");
      res.set_content(*page, kHtml);
    });
    http.Get("/outline", [this](const httplib::Request&, httplib::Response& res) {
      auto text = on_main([this] { return desktop.outline(); });
      if (!text) return unavailable(res);
      res.set_content(*text, kPlain);
    });
    http.Get("/generation", [this](const httplib::Request&, httplib::Response& res) {
      res.set_header("Cache-Control", "no-store");
      // A page still open when the application ended reloads into the end.
      res.set_content(ended() ? std::string("ended") : std::to_string(desktop.generation()), kPlain);
    });
    http.Post("/act", [this](const httplib::Request& req, httplib::Response& res) {
      // Status 303 makes the browser fetch the page with GET, so reloading it does not repeat the
      // click.
      if (ended()) return res.set_redirect("/", 303);
      std::string id = req.get_param_value("id");
      auto word = on_main([this, id] { return std::string(activation_word(desktop.activate(id))); });
      if (!word && ended()) return res.set_redirect("/", 303);
      if (!word) return unavailable(res);
      // The redirect is the same for all outcomes; only this header tells whether the control ran.
      res.set_header("X-Activation", *word);
      res.set_redirect("/", 303);
    });
    http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr e) {
      std::string what = "error";
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        what = x.what();
      } catch (...) {
      }
      res.status = 500;
      res.set_content(what + "\n", kPlain);
    });
  }
};

Server::Server(Desktop& desktop, PostToMain post_to_main)
    : impl_(std::make_unique<Impl>(desktop, std::move(post_to_main))) {
  impl_->routes();
}

Server::~Server() { stop(); }

int Server::start(int port) {
  // A second start keeps the running server and its port, whatever port is asked for.
  if (impl_->thread.joinable()) return impl_->port;
  // Port 0 lets the system choose a free one; a failed bind becomes -1 in the other case.
  int bound = port == 0 ? impl_->http.bind_to_any_port(kHost) : (impl_->http.bind_to_port(kHost, port) ? port : -1);
  if (bound <= 0) throw std::runtime_error(fmt::format("cannot listen on {}:{}", kHost, port));
  // Set before the thread starts, since own_host() compares every request with it.
  impl_->port = bound;
  impl_->stopping = false;
  impl_->thread = std::thread([this] { impl_->http.listen_after_bind(); });
  return bound;
}

void Server::stop() {
  if (!impl_->thread.joinable()) return;
  // Must come before the join: requests waiting in on_main() see it within about 100 ms and give
  // up, otherwise the join could wait for work that never runs.
  impl_->stopping = true;
  impl_->http.stop();
  impl_->thread.join();
}

// Returns once the final page has been served or linger has passed; the server itself runs on
// until stop(). Open pages ask once a second, so a shorter linger may miss them.
void Server::end(std::string title, std::string message, std::chrono::milliseconds linger) {
  std::unique_lock lock(impl_->ended_mutex);
  impl_->ended_page = html_ended_page(title, message);
  impl_->ended_served = false;
  // Waiting releases ended_mutex, which ended() and serve_ended() need to deliver the page.
  impl_->ended_shown.wait_for(lock, linger, [this] { return impl_->ended_served; });
}

void Server::run(const std::function<void()>& work) {
  impl_->on_main([&work] {
    work();
    return std::string();
  });
}

int Server::port() const { return impl_->port; }

std::string Server::url() const { return fmt::format("http://{}:{}/", kHost, impl_->port); }

}  // namespace ui
