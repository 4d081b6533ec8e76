// A small application for the tests: a model with observed properties, a
// menu window and an About window built from every kind of element, with
// Korean texts.
#pragma once

#include <fmt/format.h>
#include <string>
#include <vector>

#include "ui/element.h"
#include "ui/observable.h"
#include "ui/scene.h"

namespace demo {

// The properties are tied to this object through *this, and the views and actions below hold
// references to it, so it has to outlive every tree and desktop made from it.
struct Model : ui::Observable {
  ui::Property<int> presses{*this, "presses"};
  ui::Property<bool> always{*this, "always"};
  ui::Property<bool> locked{*this, "locked"};
  ui::Property<int> unread{*this, "unread"};  // no view reads it
  // A plain int, not a property, so counting inside on_appear does not itself announce a change to
  // the model.
  int appeared = 0;
  int ejected = 0;
};

// Builds the tree from the model's current values: the view reads them with get(), while the press
// action uses peek(). Actions capture the model by reference, but the environment by value, as the
// reference passed in may be gone when a button is pressed.
inline ui::Element menu(Model& m, const ui::Environment& env) {
  using namespace ui;
  // The titles and the "disk-1" id end up in element ids such as menu/disk-1, which the browser
  // tests use, so renaming one breaks them. Button style and font set on the last row apply to the
  // button inside it.
  return vstack({
             text("데모 디스크").font(TextStyle::headline),
             hstack({
                 image(m.always.get() ? "pencil" : "lock").foreground(Color::secondary),
                 text("USB 디스크").bold(),
                 spacer(),
                 button(image("eject"), [&m] { ++m.ejected; }).button_style(ButtonStyle::borderless).help("꺼내기"),
             })
                 .alignment(Alignment::center)
                 .id("disk-1"),
             text(fmt::format("누른 횟수: {}", m.presses.get())).font(TextStyle::callout).foreground(Color::secondary),
             button("이번만 쓰기 켜기", [&m] { m.presses.set(m.presses.peek() + 1); }).disabled(m.locked.get()),
             toggle("이 디스크는 항상 쓰기로 연결", m.always.get(), [&m](bool on) { m.always.set(on); }),
             divider(),
             hstack({
                 button("VarnoNTFS에 관하여", [env] { env.open_window("about"); }),
                 spacer(),
             })
                 .button_style(ButtonStyle::link)
                 .font(TextStyle::callout),
         })
      .alignment(Alignment::leading)
      .spacing(12)
      .padding(16)
      .width(380)
      .on_appear([&m] { ++m.appeared; });
}

// Takes no model, so its content is the same at every drawing.
inline ui::Element about() {
  using namespace ui;
  // The outer padding is given by edge: 40 at each side, 24 above and 28 below. The 12 above the
  // callout line belongs to that text alone.
  return vstack({
             app_icon().resizable().width(96).height(96),
             text("VarnoNTFS").font(TextStyle::title).bold(),
             text("Windows 디스크를 Mac에서 읽고 쓰기").font(TextStyle::callout).padding(Edge::top, 12),
             grid({grid_row({text("홈페이지").foreground(Color::secondary).grid_column_alignment(Alignment::trailing),
                             hyperlink("example.org", "https://example.org")})})
                 .alignment(Alignment::leading)
                 .spacing(10)
                 .row_spacing_of(5)
                 .font(TextStyle::callout),
         })
      .spacing(6)
      .padding(horizontal, 40)
      .padding(Edge::top, 24)
      .padding(Edge::bottom, 28)
      .fixed_size();
}

// The functions stored here keep a reference to m and run later, whenever the label or menu is
// drawn.
inline ui::Scenes scenes(Model& m) {
  ui::Scenes s;
  s.menu_bar.title = "데모";
  // A function rather than a fixed image, so the symbol follows the count: 0 presses give the
  // outlined drive, 1 or more the filled one.
  s.menu_bar.label = [&m] { return ui::image(m.presses.get() > 0 ? "externaldrive.fill" : "externaldrive"); };
  s.menu_bar.content = [&m](const ui::Environment& env) { return menu(m, env); };
  // The id "about" must match the name the menu's button passes to open_window.
  s.windows.push_back(ui::Window{"데모에 관하여", "about", [](const ui::Environment&) { return about(); }, true});
  return s;
}

}  // namespace demo
