// The application's scenes: the menu-bar extra (its label in the menu bar and
// the window that drops down from it) and further windows, each with a body
// that draws its content from the model.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ui/element.h"

namespace ui {

// What views may ask of the platform around them.
struct Environment {
  std::function<void(const std::string& window_id)> open_window;
  std::function<void(const std::string& url)> open_url;  // links
};

using Body = std::function<Element(const Environment&)>;

struct MenuBarExtra {
  std::string title;
  std::function<Element()> label;  // the item in the menu bar (an image); the title when absent
  Body content;
  bool window_style = true;  // the content drops down as a window, not as a menu
};

struct Window {
  std::string title;
  std::string id;  // not "menu" or "menubar", which name the menu-bar extra
  Body content;
  bool content_sized = false;  // sized to its content, not resizable beyond it
};

struct Scenes {
  MenuBarExtra menu_bar;
  std::vector<Window> windows;
};

}  // namespace ui
