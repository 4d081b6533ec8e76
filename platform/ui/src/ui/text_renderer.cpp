/*
 * Writes element trees and scenes as text for reading and comparing. append_outline first lets
 * controls() collect the controls of the whole tree, then append walks the tree depth first and
 * line formats one element, taking a control's effective style and disabled state from that
 * collection. The lookup is by element address, so the tree must not be moved or changed during
 * the walk. Text is added to one string passed down the recursion.
 */
#include "ui/text_renderer.h"

#include <fmt/format.h>
#include <map>

#include "ui/controls.h"
#include "ui/names.h"

namespace ui {

namespace {

// Values at or above ui::infinity print as a word; others print with the shortest digits that read
// back as the same double.
std::string number(double v) { return v >= infinity ? "infinity" : fmt::format("{}", v); }

std::string color(const Color& c) {
  std::string s{name_of(c.name)};
  if (c.alpha != 1.0) s += "@" + number(c.alpha);
  return s;
}

// Four equal edges collapse to one number; otherwise only the edges that aren't zero are listed.
// Leading and trailing 8 with top and bottom 0 give "leading:8,trailing:8". The list can't come
// out empty, as four zeros take the first branch.
std::string insets(const EdgeInsets& e) {
  if (e.top == e.leading && e.top == e.bottom && e.top == e.trailing) return number(e.top);
  std::string s;
  auto add = [&](const char* edge, double v) {
    if (v == 0) return;
    if (!s.empty()) s += ",";
    s += fmt::format("{}:{}", edge, number(v));
  };
  add("top", e.top);
  add("leading", e.leading);
  add("bottom", e.bottom);
  add("trailing", e.trailing);
  return s;
}

// The switch has no default, so a compiler can warn when a new Kind lacks a word; the "?" after it
// covers values outside the enum.
std::string kind_word(Kind k) {
  switch (k) {
    case Kind::empty: return "Empty";
    case Kind::vstack: return "VStack";
    case Kind::hstack: return "HStack";
    case Kind::grid: return "Grid";
    case Kind::grid_row: return "GridRow";
    case Kind::text: return "Text";
    case Kind::image: return "Image";
    case Kind::app_icon: return "AppIcon";
    case Kind::label: return "Label";
    case Kind::button: return "Button";
    case Kind::link: return "Link";
    case Kind::toggle: return "Toggle";
    case Kind::progress: return "Progress";
    case Kind::divider: return "Divider";
    case Kind::spacer: return "Spacer";
    case Kind::scroll: return "ScrollView";
  }
  return "?";
}

// control is null for an element that controls() did not list. The order of the steps below is the
// output format, so moving one changes every outline that has both attributes.
std::string line(const Element& e, const Control* control) {
  std::string s = kind_word(e.kind);
  auto attr = [&](const std::string& a) { s += " " + a; };
  auto kv = [&](const char* k, const std::string& v) { attr(fmt::format("{}={}", k, v)); };

  // An image shows its symbol even when that is empty, while other kinds leave out an empty title.
  if (e.kind == Kind::image) attr(quoted(e.symbol));
  else if (!e.title.empty()) attr(quoted(e.title));
  if (e.kind == Kind::label) kv("symbol", e.symbol);
  if (e.kind == Kind::link) kv("url", e.url);
  if (e.kind == Kind::toggle) kv("on", e.is_on ? "true" : "false");
  if (e.kind == Kind::progress) {
    // The total means something only beside a value, so it is left out of an indeterminate bar.
    if (e.progress_value) {
      kv("value", number(*e.progress_value));
      kv("total", number(e.progress_total));
    } else {
      attr("indeterminate");
    }
  }
  // Taken from the collected control rather than the element, because the style may be inherited
  // from a container.
  if (e.kind == Kind::button && control != nullptr) kv("kind", std::string(name_of(control->style)));

  if (e.stack_alignment) kv("alignment", std::string(name_of(*e.stack_alignment)));
  // In a grid this spacing lies between columns; the gap between rows has its own field.
  if (e.stack_spacing) kv(e.kind == Kind::grid ? "column-spacing" : "spacing", number(*e.stack_spacing));
  if (e.row_spacing) kv("row-spacing", number(*e.row_spacing));
  // A font without a named style must have a size, since reading an empty optional is undefined.
  // Font::of and Font::system each set exactly one of the two.
  if (e.text_font) kv("font", e.text_font->style ? std::string(name_of(*e.text_font->style)) : number(*e.text_font->size));
  if (e.text_weight) kv("weight", std::string(name_of(*e.text_weight)));
  if (e.digits_monospaced) attr("monospaced-digits");
  if (e.foreground_color) kv("style", color(*e.foreground_color));
  if (!e.palette_colors.empty()) {
    std::string p;
    for (const Color& c : e.palette_colors) p += (p.empty() ? "" : ",") + color(c);
    kv("palette", p);
  }
  if (e.template_image) kv("template", *e.template_image ? "true" : "false");
  if (e.text_wraps) attr("wraps");
  if (e.insets != EdgeInsets{}) kv("padding", insets(e.insets));
  if (e.size.width) kv("width", number(*e.size.width));
  if (e.size.height) kv("height", number(*e.size.height));
  if (e.size.min_width) kv("min-width", number(*e.size.min_width));
  if (e.size.max_width) kv("max-width", number(*e.size.max_width));
  if (e.size.alignment) kv("frame-alignment", std::string(name_of(*e.size.alignment)));
  if (e.fill) {
    kv("background", fmt::format("rounded({}{})", number(e.fill->corner_radius), e.fill->continuous ? ",continuous" : ""));
    kv("fill", color(e.fill->fill));
  }
  if (e.fixed) attr("fixed-size");
  if (e.stretches) attr("resizable");
  if (e.cell_column_alignment) kv("column-alignment", std::string(name_of(*e.cell_column_alignment)));
  // On a container this is the style handed down to buttons inside it; controls skip it.
  if (e.style_of_buttons && !is_control(e)) kv("button-style", std::string(name_of(*e.style_of_buttons)));
  if (e.size_of_controls) kv("control-size", std::string(name_of(*e.size_of_controls)));
  if (!e.help_text.empty()) kv("help", quoted(e.help_text));
  // The whole && test is the condition of the ?: here. Listed controls use the collected state,
  // while other elements show just their own flag, so a disabled container is marked once and not
  // on each plain child.
  if (is_control(e) && control != nullptr ? control->disabled : e.is_disabled) attr("disabled");
  if (!e.identity.empty()) kv("id", e.identity);
  if (!e.appear.empty()) attr("on-appear");
  return s;
}

// Returning early for an empty element drops its children too. The map is keyed by address, so e
// has to be the very object that controls() saw, not a copy.
void append(std::string& out, const Element& e, int depth, const std::map<const Element*, Control>& found) {
  if (e.kind == Kind::empty) return;
  auto it = found.find(&e);
  out.append(std::size_t(depth) * 2, ' ');
  out += line(e, it == found.end() ? nullptr : &it->second);
  out += '\n';
  for (const Element& child : e.children) append(out, child, depth + 1, found);
}

}  // namespace

// Escaping line breaks keeps each element on one line, and escaping the backslash keeps a literal
// \n distinct from a real break. Other bytes pass through unchanged, so UTF-8 text such as Korean
// stays readable.
std::string quoted(const std::string& s) {
  std::string q = "\"";
  for (char c : s) {
    switch (c) {
      case '"': q += "\\\""; break;
      case '\\': q += "\\\\"; break;
      case '\n': q += "\\n"; break;
      case '\r': q += "\\r"; break;
      case '\t': q += "\\t"; break;
      default: q += c;
    }
  }
  return q + "\"";
}

// Controls are collected once here for the whole tree, not at each level of the recursion. Text
// already in out is kept.
void append_outline(std::string& out, const Element& root, int depth) {
  append(out, root, depth, controls(root, ""));
}

std::string outline(const Element& root) {
  std::string out;
  append_outline(out, root, 0);
  return out;
}

// Does not call the content functions, so no view is built. Titles are quoted, ids are written as
// they are.
std::string outline(const Scenes& scenes) {
  std::string out = "MenuBarExtra " + quoted(scenes.menu_bar.title);
  if (scenes.menu_bar.window_style) out += " style=window";
  out += '\n';
  for (const Window& w : scenes.windows) {
    out += "Window " + quoted(w.title) + " id=" + w.id;
    if (w.content_sized) out += " resizability=content-size";
    out += '\n';
  }
  return out;
}

}  // namespace ui
