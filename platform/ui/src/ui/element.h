// The element tree that views build and the renderers draw. An element is a
// plain value: a kind, its content, the attributes its modifiers set and its
// children. Views return a fresh tree each time they are drawn.
//
//   ui::vstack({
//       ui::text("VarnoNTFS").font(ui::TextStyle::headline),
//       ui::button("종료", [&] { quit(); }),
//   }).alignment(ui::Alignment::leading).spacing(12).padding(16).width(380)
//
// Modifiers are called on temporaries and return the element; on a named
// element use std::move(e).font(...).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ui/style.h"

namespace ui {

enum class Kind {
  empty,     // draws nothing and takes no place in a stack
  vstack,
  hstack,
  grid,      // children are grid rows
  grid_row,  // children are the row's cells
  text,
  image,     // a system symbol, by name
  app_icon,  // the application's icon
  label,     // a symbol beside a title
  button,
  link,      // opens a URL through the environment
  toggle,
  progress,
  divider,
  spacer,
  scroll,    // its content scrolls vertically when its container bounds its height
};

struct Element {
  Kind kind = Kind::empty;
  std::string title;   // text, label, button, link and toggle title
  std::string symbol;  // image and label symbol name
  std::string url;     // link destination
  std::vector<Element> children;

  // Stacks and grids.
  std::optional<Alignment> stack_alignment;
  std::optional<double> stack_spacing;
  std::optional<double> row_spacing;  // grids: between rows (stack_spacing is between columns)

  // Text and symbols; font, colour and button style are inherited by descendants.
  std::optional<Font> text_font;
  std::optional<Weight> text_weight;
  bool digits_monospaced = false;
  std::optional<Color> foreground_color;
  std::vector<Color> palette_colors;  // palette-coloured symbol, one colour per layer
  std::optional<bool> template_image;
  bool text_wraps = false;

  // Layout.
  EdgeInsets insets;  // padding, inside the frame and the background
  Frame size;
  std::optional<Background> fill;
  bool fixed = false;       // drawn at its ideal size
  bool stretches = false;   // image stretched to its frame
  std::optional<Alignment> cell_column_alignment;

  // Controls.
  std::optional<ButtonStyle> style_of_buttons;
  std::optional<ControlSize> size_of_controls;
  std::string help_text;
  bool is_disabled = false;
  std::string identity;
  bool is_on = false;
  std::optional<double> progress_value;
  double progress_total = 1.0;
  std::function<void()> action;              // button
  std::function<void(bool)> on_toggle;       // toggle: called with the new value
  std::vector<std::function<void()>> appear;  // run when the window holding it is shown

  // Modifiers.
  Element alignment(Alignment a) &&;
  Element spacing(double points) &&;
  Element row_spacing_of(double points) &&;  // grids: vertical spacing between rows
  Element font(Font f) &&;
  Element font(TextStyle s) &&;
  Element weight(Weight w) &&;
  Element bold() &&;
  Element monospaced_digits() &&;
  Element foreground(Color c) &&;
  Element palette(std::vector<Color> colors) &&;
  Element template_rendering(bool on) &&;
  Element wraps() &&;  // wraps onto as many lines as it needs
  Element padding(double all) &&;
  Element padding(unsigned edges, double points) &&;  // edges: Edge values or'ed; adds to earlier padding
  Element padding(Edge edge, double points) &&;
  Element width(double points) &&;
  Element height(double points) &&;
  Element frame(Frame f) &&;
  Element max_width(double points, Alignment a = Alignment::center) &&;
  Element background(Background b) &&;
  Element fixed_size() &&;
  Element resizable() &&;
  Element grid_column_alignment(Alignment a) &&;
  Element button_style(ButtonStyle s) &&;
  Element control_size(ControlSize s) &&;
  Element help(std::string text) &&;
  Element disabled(bool on = true) &&;
  Element id(std::string id) &&;
  Element on_appear(std::function<void()> run) &&;
};

constexpr unsigned operator|(Edge a, Edge b) { return unsigned(a) | unsigned(b); }
constexpr unsigned operator|(unsigned a, Edge b) { return a | unsigned(b); }
inline constexpr unsigned horizontal = Edge::leading | Edge::trailing;
inline constexpr unsigned vertical = Edge::top | Edge::bottom;

// Element constructors.
Element empty();
Element vstack(std::vector<Element> children);
Element hstack(std::vector<Element> children);
Element grid(std::vector<Element> rows);
Element grid_row(std::vector<Element> cells);
Element text(std::string content);
Element image(std::string symbol);
Element app_icon();
Element label(std::string title, std::string symbol);
Element button(std::string title, std::function<void()> action);
Element button(Element content, std::function<void()> action);
Element hyperlink(std::string title, std::string url);
Element toggle(std::string title, bool is_on, std::function<void(bool)> on_change);
Element progress();  // indeterminate
Element progress(double value, double total = 1.0);
Element divider();
Element spacer();
// A vertical scroll view: takes the room its container leaves it, down to
// none, and scrolls its content within it.
Element scroll(Element content);

inline bool is_control(const Element& e) {
  return e.kind == Kind::button || e.kind == Kind::link || e.kind == Kind::toggle;
}

}  // namespace ui
