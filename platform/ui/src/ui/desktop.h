// The screen of a running application: the scenes, which windows are shown,
// the views drawn from the model with their observed reads, and the controls
// a person can use. Both renderers draw from it; everything runs on the
// application's main thread except generation(), which any thread may read.
//
//   ui::Desktop desktop(app_scenes);
//   desktop.show_menu();                        // drops the menu window down
//   desktop.outline();                          // what is on screen, as text
//   desktop.activate("menu/종료");               // as if clicked
//
// Reserved control ids: "menubar" (the menu-bar item: shows or hides the menu
// window) and "<window id>/close". Controls of the notification banners are
// scoped "banners".
//
// Besides the application's scenes, the screen shows what the platform
// draws around it: notification banners in the top corner, and windows of
// frameworks and of other applications (System Settings) added at run time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ui/controls.h"
#include "ui/element.h"
#include "ui/observable.h"
#include "ui/scene.h"

namespace ui {

inline constexpr std::string_view kMenuBarControl = "menubar";
inline constexpr std::string_view kMenuScope = "menu";
inline constexpr std::string_view kCloseControl = "close";
inline constexpr std::string_view kBannerScope = "banners";

class Desktop {
 public:
  explicit Desktop(Scenes scenes);
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  const Scenes& scenes() const { return scenes_; }
  const Environment& environment() const { return environment_; }
  // Where links go (the platform's "open URL"); links do nothing without it.
  void set_open_url(std::function<void(const std::string&)> open);
  // Called after every change of what is on screen: an observed property that
  // a shown view read changed, or a window opened or closed.
  void set_on_change(std::function<void()> changed);

  // The notification banners shown now, drawn from the notification centre
  // with observation like a scene; none without it.
  void set_banners(std::function<Element()> draw);
  Element banners();

  // A window that is not the application's own scene: it can be opened and
  // closed like the scenes' windows. Its id must be new.
  void add_window(Window window);

  // The menu window. Showing it runs the on_appear actions in its content.
  void show_menu();
  void hide_menu();
  bool menu_shown() const { return menu_shown_; }

  // Other windows, by id; opening an open window brings it to the front.
  // Unknown ids are ignored.
  void open_window(const std::string& id);
  void close_window(const std::string& id);
  bool window_open(const std::string& id) const;
  std::vector<const Window*> open_windows() const;  // back to front

  // Content drawn now from the model; each draw renews the observation of
  // that scene. A window that is not open draws as empty.
  Element label();
  Element menu();
  Element window(const std::string& id);

  // The menu-bar label, the shown menu window and the open windows, as text.
  std::string outline();

  enum class Activation { ran, disabled, missing };
  // Uses the control with this id in the content drawn now: a button runs
  // its action, a link opens its URL, a toggle calls its change with the
  // opposite value. Disabled controls do nothing.
  Activation activate(std::string_view control_id);

  // Bumped by every change of what is on screen.
  std::uint64_t generation() const { return generation_.load(); }

 private:
  const Window* find(std::string_view id) const;
  Activation run_control(const Element& tree, std::string_view control_id);
  Element draw(const std::string& scene, const std::function<Element()>& body);
  void stop_observing(const std::string& scene);
  void bump();

  Scenes scenes_;
  Environment environment_;
  std::function<void(const std::string&)> open_url_;
  std::function<void()> on_change_;
  std::function<Element()> banners_;
  bool menu_shown_ = false;
  std::vector<std::string> open_;  // window ids, back to front
  std::map<std::string, Subscription> observed_;  // by scene: "menubar", "menu" or a window id
  std::atomic<std::uint64_t> generation_{0};
};

// Every on_appear action in the tree, outermost first.
std::vector<std::function<void()>> appear_actions(const Element& root);

}  // namespace ui
