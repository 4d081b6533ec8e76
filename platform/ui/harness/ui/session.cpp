/*
 * Serves a desktop and opens its page; the server has to be started before its URL is loaded.
 */
#include "ui/session.h"

namespace ui::testing {

BrowserSession::BrowserSession(Desktop& desktop, BrowserOptions options, PostToMain post_to_main)
    : server_(desktop, std::move(post_to_main)), browser_(std::move(options)) {
  server_.start();
  browser_.open(server_.url());
}

void BrowserSession::reload() { browser_.open(server_.url()); }

}  // namespace ui::testing
