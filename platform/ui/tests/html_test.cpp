/*
 * Renders small element trees and whole desktops to HTML and looks for exact fragments in the
 * result. Elements go through html() with a scope that prefixes their ids, symbols through
 * symbol_svg(), and a Desktop through html_page(), which adds the menu bar and the window frames.
 * Because the fragments are compared as raw text, the order of attributes and style declarations
 * is part of what is tested.
 */
#include <gtest/gtest.h>

#include "demo_app.h"
#include "ui/html_renderer.h"
#include "ui/page_style.h"
#include "ui/symbols.h"

namespace {

using namespace ui;

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

TEST(Html, EscapesEveryTextSoNamesCannotInjectMarkup) {
  std::string evil = "<img src=x onerror=\"alert('x')\">&";
  // The same string goes into text, title, help, link address and id, so both element content and
  // attribute values are covered.
  std::string page = html(vstack({text(evil), button(evil, [] {}).help(evil), hyperlink(evil, evil)}).id(evil), "menu");
  EXPECT_FALSE(contains(page, "<img"));
  // The word onerror= may still appear as plain text; what must not appear is the form with a raw
  // quote, since the quote is written as &quot;.
  EXPECT_FALSE(contains(page, "onerror=\""));
  EXPECT_TRUE(contains(page, "&lt;img src=x onerror=&quot;alert(&#39;x&#39;)&quot;&gt;&amp;"));
}

TEST(Html, ControlsAreSubmitButtonsNamedByTheirIds) {
  Element tree = vstack({
      button("이번만 쓰기 켜기", [] {}).disabled(),
      toggle("이 디스크는 항상 쓰기로 연결", true, [](bool) {}),
      hyperlink("example.org", "https://example.org"),
      button(image("eject"), [] {}).button_style(ButtonStyle::borderless).help("꺼내기"),
  }).id("VOL-1");
  std::string out = html(tree, "menu");
  EXPECT_TRUE(contains(out, R"(<div class="vstack" style="gap:8px;align-items:center;" id="menu/VOL-1">)"));
  // The id is written twice: name and value are what a form submits when the button is pressed,
  // while the id attribute identifies the element in the page.
  EXPECT_TRUE(contains(out, R"(name="id" value="menu/VOL-1/이번만 쓰기 켜기" id="menu/VOL-1/이번만 쓰기 켜기" class="btn k-automatic" disabled>)"));
  EXPECT_TRUE(contains(out, R"(id="menu/VOL-1/이 디스크는 항상 쓰기로 연결" class="btn toggle" role="switch" aria-checked="true">)"));
  EXPECT_TRUE(contains(out, R"(id="menu/VOL-1/example.org" class="btn k-link" data-url="https://example.org">)"));
  // The button holds just an image, so its help text serves as both the last part of the id and
  // the tooltip.
  EXPECT_TRUE(contains(out, R"(id="menu/VOL-1/꺼내기" class="btn k-borderless" title="꺼내기">)"));
  EXPECT_TRUE(contains(out, R"(data-symbol="eject")"));
}

TEST(Html, SymbolsOfTheMenuAreDrawnAndUnknownOnesArePlaceholders) {
  for (const char* name : {"externaldrive", "externaldrive.fill", "externaldrive.badge.exclamationmark",
                           "exclamationmark.triangle", "lock", "pencil", "eject", "checkmark", "gear", "info.circle"}) {
    EXPECT_TRUE(has_symbol(name)) << name;
    // The dashed stroke marks the placeholder drawing, so a known symbol must not contain it.
    EXPECT_FALSE(contains(symbol_svg(name), "stroke-dasharray=\"2 2\"")) << name;
  }
  EXPECT_FALSE(has_symbol("no.such.symbol"));
  EXPECT_TRUE(contains(symbol_svg("no.such.symbol"), R"(data-symbol="unknown")"));
}

TEST(Html, PaletteColoursGoToTheSymbolsLayers) {
  // Palette colours are handed out in order: red, the first, fills the badge circle and primary,
  // the second, strokes the drive.
  std::string out = html(image("externaldrive.badge.exclamationmark").palette({Color::red, Color::primary}), "");
  EXPECT_TRUE(contains(out, R"x(<circle cx="15" cy="5.5" r="4.5" fill="rgba(255,59,48,1)"/>)x"));  // the badge
  EXPECT_TRUE(contains(out, R"x(stroke="rgba(0,0,0,0.85)")x"));                                   // the drive
}

TEST(Html, LayoutValuesBecomeStyles) {
  std::string out = html(vstack({text("a").font(TextStyle::callout).foreground(Color::orange).wraps()})
                             .alignment(Alignment::leading)
                             .spacing(12)
                             .padding(16)
                             .width(380)
                             .background({8, true, Color::orange.opacity(0.12)}),
                         "");
  // A single padding of 16 is written out for four sides, leading alignment becomes flex-start,
  // and the opacity of 0.12 ends up as the alpha of the background colour.
  EXPECT_TRUE(contains(out, "padding:16px 16px 16px 16px;width:380px;flex:none;background:rgba(255,149,0,0.12);border-radius:8px;"
                            "gap:12px;align-items:flex-start;"));
  EXPECT_TRUE(contains(out, R"x(<span class="text f-callout wraps" style="color:rgba(255,149,0,1);">a</span>)x"));
}

TEST(Html, PageHasTheMenuBarTheShownMenuAndOpenWindowsWithCloseButtons) {
  demo::Model model;
  Desktop desktop(demo::scenes(model));
  std::string closed = html_page(desktop);
  EXPECT_TRUE(contains(closed, R"(id="menubar" class="menubar-item")"));
  // The menu's window is left out of the page while hidden, not merely styled away.
  EXPECT_FALSE(contains(closed, "window-menu"));
  desktop.show_menu();
  desktop.open_window("about");
  std::string open = html_page(desktop);
  EXPECT_TRUE(contains(open, R"(<meta charset="utf-8">)"));
  EXPECT_TRUE(contains(open, R"(class="menubar-item open")"));
  EXPECT_TRUE(contains(open, R"(id="window-menu")"));
  EXPECT_TRUE(contains(open, R"(id="window-about")"));
  EXPECT_TRUE(contains(open, R"(id="about/close")"));
  EXPECT_TRUE(contains(open, R"(id="menu/이번만 쓰기 켜기")"));
  // The page carries the generation it was drawn at. Comparing it with the counter afterwards also
  // shows that drawing the page does not raise it.
  EXPECT_TRUE(contains(open, "data-generation=\"" + std::to_string(desktop.generation()) + "\""));
}

// A scroll view's content goes into a box the page lets shrink and scroll;
// the menu window is bounded by the screen, so a long list scrolls in it.
TEST(Html, AScrollViewIsABoxThatScrollsWithinTheMenusBound) {
  std::string out = html(scroll(vstack({text("a"), text("b")})), "menu");
  EXPECT_TRUE(contains(out, R"(<div class="scroll"><div class="vstack")")) << out;
  EXPECT_TRUE(contains(std::string(kPageStyle), ".menu-window{display:flex;flex-direction:column;max-height:calc(100vh"));
  // min-height:0 matters because a flex item otherwise refuses to shrink below its content, and
  // the list would overflow the menu without scrolling.
  EXPECT_TRUE(contains(std::string(kPageStyle), ".scroll{display:flex;flex-direction:column;overflow-y:auto;min-height:0"));
}

}  // namespace
