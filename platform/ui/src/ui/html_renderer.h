// HTML rendering: an element tree as markup with inline styles, and the whole
// desktop as one page (menu bar, the dropped-down menu window, open windows)
// that the server hands out. Every control is a submit button of a small
// form that posts its id to /act; containers with an .id() carry their path
// as DOM id. Text is escaped.
#pragma once

#include <string>
#include <string_view>

#include "ui/desktop.h"
#include "ui/element.h"

namespace ui {

// The tree as an HTML fragment; control ids are scoped by scope.
std::string html(const Element& root, std::string_view scope);

// The page of the desktop as it is now (drawn on the main thread).
std::string html_page(Desktop& desktop);

// The page served once the application has ended: its menu-bar item is gone
// and one line says so. Nothing on it reloads or posts.
std::string html_ended_page(std::string_view title, std::string_view message);

std::string html_escape(std::string_view s);

}  // namespace ui
