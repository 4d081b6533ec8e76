/*
 * Builds element trees by value. Constructor functions fill in a kind and its content, then
 * modifiers chained on the temporary set attributes and hand the same element on by move. Nothing
 * is drawn or run here: actions are only stored, and unset optionals leave the choice to whoever
 * reads the tree. Most modifiers overwrite an earlier value, while padding, disabled and on_appear
 * build on it, so the order of a chain can matter.
 */
#include "ui/element.h"

#include <utility>

namespace ui {

namespace {

// Every constructor function goes through here, so fields it does not set keep the defaults
// declared in Element.
Element make(Kind kind, std::vector<Element> children = {}) {
  Element e;
  e.kind = kind;
  e.children = std::move(children);
  return e;
}

}  // namespace

// *this is an lvalue even in an && method, so without std::move each modifier in a chain would
// copy the whole subtree.
Element Element::alignment(Alignment a) && { stack_alignment = a; return std::move(*this); }
Element Element::spacing(double points) && { stack_spacing = points; return std::move(*this); }
Element Element::row_spacing_of(double points) && { row_spacing = points; return std::move(*this); }
Element Element::font(Font f) && { text_font = f; return std::move(*this); }
// Replaces the whole font. The weight is a separate field, so bold() holds whether it comes before
// or after font().
Element Element::font(TextStyle s) && { text_font = Font::of(s); return std::move(*this); }
Element Element::weight(Weight w) && { text_weight = w; return std::move(*this); }
Element Element::bold() && { text_weight = Weight::bold; return std::move(*this); }
Element Element::monospaced_digits() && { digits_monospaced = true; return std::move(*this); }
Element Element::foreground(Color c) && { foreground_color = c; return std::move(*this); }
Element Element::palette(std::vector<Color> colors) && { palette_colors = std::move(colors); return std::move(*this); }
Element Element::template_rendering(bool on) && { template_image = on; return std::move(*this); }
Element Element::wraps() && { text_wraps = true; return std::move(*this); }
// The or'ed edges are an unsigned, which selects the overload that adds to the insets.
Element Element::padding(double all) && { return std::move(*this).padding(vertical | Edge::leading | Edge::trailing, all); }

// Adds up over calls: padding(16) followed by padding(Edge::top, 4) leaves 20 at the top and 16 on
// the other sides. Each Edge value has to keep its own bit for these tests to work.
Element Element::padding(unsigned edges, double points) && {
  if (edges & unsigned(Edge::top)) insets.top += points;
  if (edges & unsigned(Edge::leading)) insets.leading += points;
  if (edges & unsigned(Edge::bottom)) insets.bottom += points;
  if (edges & unsigned(Edge::trailing)) insets.trailing += points;
  return std::move(*this);
}

// The cast picks the unsigned overload; passing the Edge itself would call this method again
// without end.
Element Element::padding(Edge edge, double points) && { return std::move(*this).padding(unsigned(edge), points); }
Element Element::width(double points) && { size.width = points; return std::move(*this); }
Element Element::height(double points) && { size.height = points; return std::move(*this); }
// Replaces all of size, so a width, height or max_width set earlier in the chain is lost; set
// after it, they refine the frame.
Element Element::frame(Frame f) && { size = f; return std::move(*this); }

// Also overwrites the frame's alignment, with center when the caller names none.
Element Element::max_width(double points, Alignment a) && {
  size.max_width = points;
  size.alignment = a;
  return std::move(*this);
}

Element Element::background(Background b) && { fill = b; return std::move(*this); }
Element Element::fixed_size() && { fixed = true; return std::move(*this); }
Element Element::resizable() && { stretches = true; return std::move(*this); }
Element Element::grid_column_alignment(Alignment a) && { cell_column_alignment = a; return std::move(*this); }
// Applies to buttons below this element too, until a nearer one sets its own style.
Element Element::button_style(ButtonStyle s) && { style_of_buttons = s; return std::move(*this); }
Element Element::control_size(ControlSize s) && { size_of_controls = s; return std::move(*this); }
Element Element::help(std::string text) && { help_text = std::move(text); return std::move(*this); }
// Can only switch off: disabled(true).disabled(false) stays disabled, so several conditions can be
// chained and one is enough.
Element Element::disabled(bool on) && { is_disabled = is_disabled || on; return std::move(*this); }
// Becomes a step in the ids that controls() builds, so changing it renames the controls inside.
Element Element::id(std::string id) && { identity = std::move(id); return std::move(*this); }
// Several actions can be attached; they are kept in the order they were added.
Element Element::on_appear(std::function<void()> run) && { appear.push_back(std::move(run)); return std::move(*this); }

Element empty() { return make(Kind::empty); }
Element vstack(std::vector<Element> children) { return make(Kind::vstack, std::move(children)); }
Element hstack(std::vector<Element> children) { return make(Kind::hstack, std::move(children)); }
Element grid(std::vector<Element> rows) { return make(Kind::grid, std::move(rows)); }
Element grid_row(std::vector<Element> cells) { return make(Kind::grid_row, std::move(cells)); }

Element text(std::string content) {
  Element e = make(Kind::text);
  e.title = std::move(content);
  return e;
}

Element image(std::string symbol) {
  Element e = make(Kind::image);
  e.symbol = std::move(symbol);
  return e;
}

Element app_icon() { return make(Kind::app_icon); }

Element label(std::string title, std::string symbol) {
  Element e = make(Kind::label);
  e.title = std::move(title);
  e.symbol = std::move(symbol);
  return e;
}

Element button(std::string title, std::function<void()> action) {
  Element e = make(Kind::button);
  e.title = std::move(title);
  e.action = std::move(action);
  return e;
}

// The title stays empty, so controls() names such a button by its id, help text or the content's
// symbol or title.
Element button(Element content, std::function<void()> action) {
  Element e = make(Kind::button, {});
  e.children.push_back(std::move(content));
  e.action = std::move(action);
  return e;
}

Element hyperlink(std::string title, std::string url) {
  Element e = make(Kind::link);
  e.title = std::move(title);
  e.url = std::move(url);
  return e;
}

// is_on is the state at the time of drawing. Activation passes its opposite to on_change, which
// has to store it for the next draw.
Element toggle(std::string title, bool is_on, std::function<void(bool)> on_change) {
  Element e = make(Kind::toggle);
  e.title = std::move(title);
  e.is_on = is_on;
  e.on_toggle = std::move(on_change);
  return e;
}

// Leaving progress_value unset is what marks the bar as indeterminate; a value of 0 is a
// determinate bar.
Element progress() { return make(Kind::progress); }

// Both numbers are stored as given, without clamping or dividing, so 3 of 12 stays 3 and 12.
Element progress(double value, double total) {
  Element e = make(Kind::progress);
  e.progress_value = value;
  e.progress_total = total;
  return e;
}

Element divider() { return make(Kind::divider); }
Element spacer() { return make(Kind::spacer); }

Element scroll(Element content) {
  // Pushed in by move, because a braced list would copy the content's whole subtree.
  std::vector<Element> children;
  children.push_back(std::move(content));
  return make(Kind::scroll, std::move(children));
}

}  // namespace ui
