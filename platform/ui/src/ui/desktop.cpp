/*
 * Keeps which scenes are shown and draws them from the model on demand. Each draw records what its
 * content reads and subscribes to it, so a later change reaches bump(), which raises the
 * generation and notifies the listener. Activation draws the scene afresh and looks the control up
 * in that tree, so it acts on current content rather than on what a page showed earlier.
 */
#include "ui/desktop.h"

#include <algorithm>

#include "ui/text_renderer.h"

namespace ui {

namespace {

void collect_appear(const Element& e, std::vector<std::function<void()>>& out) {
  // Parents are added before their children, which gives the outermost-first order.
  out.insert(out.end(), e.appear.begin(), e.appear.end());
  for (const Element& child : e.children) collect_appear(child, out);
}

void run_appear(const Element& root) {
  for (const auto& run : appear_actions(root)) run();
}

}  // namespace

std::vector<std::function<void()>> appear_actions(const Element& root) {
  std::vector<std::function<void()>> out;
  collect_appear(root, out);
  return out;
}

Desktop::Desktop(Scenes scenes) : scenes_(std::move(scenes)) {
  // Both callbacks capture this, so the desktop has to stay at one address while they are in use.
  // open_url_ is looked up at call time, so it can be set or replaced later.
  environment_.open_window = [this](const std::string& id) { open_window(id); };
  environment_.open_url = [this](const std::string& url) {
    if (open_url_) open_url_(url);
  };
}

Desktop::~Desktop() = default;

void Desktop::set_open_url(std::function<void(const std::string&)> open) { open_url_ = std::move(open); }
void Desktop::set_on_change(std::function<void()> changed) { on_change_ = std::move(changed); }

void Desktop::set_banners(std::function<Element()> draw) {
  banners_ = std::move(draw);
  bump();
}

Element Desktop::banners() {
  if (!banners_) return empty();
  return draw(std::string(kBannerScope), banners_);
}

void Desktop::add_window(Window window) {
  // A duplicate id is ignored and the first window keeps it.
  if (find(window.id) != nullptr) return;
  scenes_.windows.push_back(std::move(window));
}

void Desktop::bump() {
  // Raised before the callback, so a listener that reads generation() sees the new value.
  ++generation_;
  if (on_change_) on_change_();
}

Element Desktop::draw(const std::string& scene, const std::function<Element()>& body) {
  // Has to exist before body() runs in order to catch its reads. Storing the new subscription
  // under the scene's name replaces the one from the previous draw.
  Tracking reads;
  Element tree = body();
  observed_[scene] = std::move(reads).subscribe([this] { bump(); });
  return tree;
}

void Desktop::stop_observing(const std::string& scene) { observed_.erase(scene); }

const Window* Desktop::find(std::string_view id) const {
  for (const Window& w : scenes_.windows) {
    if (w.id == id) return &w;
  }
  return nullptr;
}

void Desktop::show_menu() {
  if (menu_shown_) return;
  // Set before drawing, because menu() returns an empty element while the menu is hidden and no
  // appear action would be found.
  menu_shown_ = true;
  run_appear(menu());
  bump();
}

void Desktop::hide_menu() {
  if (!menu_shown_) return;
  menu_shown_ = false;
  // Dropping the subscription keeps model changes seen only by the hidden menu from bumping the
  // generation.
  stop_observing(std::string(kMenuScope));
  bump();
}

void Desktop::open_window(const std::string& id) {
  if (find(id) == nullptr) return;
  auto it = std::find(open_.begin(), open_.end(), id);
  // Already open: move it to the end, which is the front. With a, b, c open, opening a gives b, c,
  // a, and its appear actions do not run again.
  if (it != open_.end()) {
    open_.erase(it);
    open_.push_back(id);
  } else {
    // Listed first, since window() draws only open ids.
    open_.push_back(id);
    run_appear(window(id));
  }
  bump();
}

void Desktop::close_window(const std::string& id) {
  auto it = std::find(open_.begin(), open_.end(), id);
  if (it == open_.end()) return;
  open_.erase(it);
  stop_observing(id);
  bump();
}

bool Desktop::window_open(const std::string& id) const {
  return std::find(open_.begin(), open_.end(), id) != open_.end();
}

std::vector<const Window*> Desktop::open_windows() const {
  std::vector<const Window*> out;
  // find() succeeds here because open_window() admits only known ids.
  for (const std::string& id : open_) out.push_back(find(id));
  return out;
}

Element Desktop::label() {
  return draw(std::string(kMenuBarControl), [this] {
    return scenes_.menu_bar.label ? scenes_.menu_bar.label() : text(scenes_.menu_bar.title);
  });
}

Element Desktop::menu() {
  // A hidden menu is not drawn, so asking for it does not renew its observation.
  if (!menu_shown_ || !scenes_.menu_bar.content) return empty();
  return draw(std::string(kMenuScope), [this] { return scenes_.menu_bar.content(environment_); });
}

Element Desktop::window(const std::string& id) {
  const Window* w = find(id);
  if (w == nullptr || !window_open(id) || !w->content) return empty();
  return draw(id, [&] { return w->content(environment_); });
}

std::string Desktop::outline() {
  std::string out = "MenuBarExtra " + quoted(scenes_.menu_bar.title);
  if (scenes_.menu_bar.window_style) out += " style=window";
  out += '\n';
  append_outline(out, label(), 1);
  if (Element shown = banners(); shown.kind != Kind::empty) {
    out += "Banners\n";
    append_outline(out, shown, 1);
  }
  if (menu_shown_) {
    out += "MenuWindow\n";
    append_outline(out, menu(), 1);
  }
  // Iterates over a copy, because drawing runs application code that may open or close windows
  // through the environment.
  for (const std::string& id : std::vector<std::string>(open_)) {
    const Window* w = find(id);
    out += "Window " + quoted(w->title) + " id=" + w->id;
    if (w->content_sized) out += " resizability=content-size";
    out += '\n';
    append_outline(out, window(id), 1);
  }
  return out;
}

Desktop::Activation Desktop::activate(std::string_view control_id) {
  if (control_id == kMenuBarControl) {
    menu_shown_ ? hide_menu() : show_menu();
    return Activation::ran;
  }
  // The scope is the part before the first slash: "menu/a/b" gives "menu". A window id therefore
  // must not contain a slash, or its controls cannot be reached.
  std::string_view scope = control_id.substr(0, control_id.find('/'));
  std::string scope_name(scope);
  // Handled before the window check, since banners are not in the list of open windows.
  if (scope == kBannerScope) return run_control(banners(), control_id);
  if (scope != kMenuScope && !window_open(scope_name)) return Activation::missing;
  // The close control is not part of the drawn content, so it is matched by id alone, ahead of any
  // control in the window that has the same id.
  if (scope != kMenuScope && control_id == scope_name + "/" + std::string(kCloseControl)) {
    close_window(scope_name);
    return Activation::ran;
  }
  if (scope == kMenuScope && !menu_shown_) return Activation::missing;

  return run_control(scope == kMenuScope ? menu() : window(scope_name), control_id);
}

// The caller's freshly drawn tree outlives this call, so the element stays valid even if its
// action closes the window it came from.
Desktop::Activation Desktop::run_control(const Element& tree, std::string_view control_id) {
  std::string_view scope = control_id.substr(0, control_id.find('/'));
  for (const auto& [element, control] : controls(tree, scope)) {
    // The map also lists containers with an id, and one may share its path with a control, so the
    // search goes on past it.
    if (control.id != control_id || !is_control(*element)) continue;
    if (control.disabled) return Activation::disabled;
    const Element& e = *element;
    if (e.kind == Kind::button && e.action) e.action();
    if (e.kind == Kind::link) environment_.open_url(e.url);
    // The tree itself is not changed; the new state shows once the handler updates the model and
    // the scene is drawn again.
    if (e.kind == Kind::toggle && e.on_toggle) e.on_toggle(!e.is_on);
    return Activation::ran;
  }
  return Activation::missing;
}

}  // namespace ui
