/*
 * Fixes the text form of elements, one line each: the type, a quoted title if there is one, then
 * the attributes, with children indented by two spaces. A table covers single elements and their
 * attributes, a nested tree covers what children inherit, and the last test covers the overload
 * for scenes. The strings are compared exactly, so spelling, order and spacing of attributes all
 * count.
 */
#include <gtest/gtest.h>

#include "demo_app.h"
#include "ui/text_renderer.h"

namespace {

using namespace ui;

struct LineCase {
  const char* name;
  Element element;
  // Expected text without the final newline, which the loop below adds.
  const char* line;
};

TEST(Outline, EachElementOnOneLineWithItsAttributes) {
  std::vector<LineCase> cases;
  cases.push_back({"text", text("이번만 쓰기 켜기").font(TextStyle::caption).foreground(Color::secondary),
                   "Text \"이번만 쓰기 켜기\" font=caption style=secondary"});
  // Quotes, backslashes and newlines are escaped, so a text with a line break still takes one line
  // of the outline.
  cases.push_back({"quotes escaped", text("a \"b\"\\\nc"), "Text \"a \\\"b\\\"\\\\\\nc\""});
  cases.push_back({"weight and digits", text("12 GB").weight(Weight::semibold).monospaced_digits().wraps(),
                   "Text \"12 GB\" weight=semibold monospaced-digits wraps"});
  // A font given by size prints as the bare number 15, where a text style prints its name, and
  // palette colours keep their order.
  cases.push_back({"palette symbol",
                   image("externaldrive.badge.exclamationmark")
                       .palette({Color::red, Color::primary})
                       .font(Font::system(15))
                       .weight(Weight::regular)
                       .template_rendering(false),
                   "Image \"externaldrive.badge.exclamationmark\" font=15 weight=regular palette=red,primary template=false"});
  cases.push_back({"label", label("경고", "exclamationmark.triangle").foreground(Color::orange),
                   "Label \"경고\" symbol=exclamationmark.triangle style=orange"});
  cases.push_back({"plain button", button("종료", [] {}), "Button \"종료\" kind=automatic"});
  cases.push_back({"styled button", button("정리하기", [] {}).button_style(ButtonStyle::bordered).help("도움말").disabled(),
                   "Button \"정리하기\" kind=bordered help=\"도움말\" disabled"});
  cases.push_back({"link", hyperlink("example.org", "https://example.org"), "Link \"example.org\" url=https://example.org"});
  cases.push_back({"toggle", toggle("로그인할 때 실행", true, [](bool) {}), "Toggle \"로그인할 때 실행\" on=true"});
  cases.push_back({"spinner", progress().control_size(ControlSize::small), "Progress indeterminate control-size=small"});
  // No total is passed here, so the expected 1 is the default.
  cases.push_back({"bar", progress(0.25), "Progress value=0.25 total=1"});
  cases.push_back({"divider", divider(), "Divider"});
  cases.push_back({"spacer", spacer(), "Spacer"});
  // empty() prints no line, which leaves the scroll view alone.
  cases.push_back({"scroll view", scroll(empty()), "ScrollView"});
  // The opacity follows the colour name after an @, and an infinite width prints as a word.
  cases.push_back({"stack",
                   vstack({}).alignment(Alignment::leading).spacing(6).padding(10).max_width(infinity, Alignment::leading)
                       .background({8, true, Color::quaternary.opacity(0.5)}),
                   "VStack alignment=leading spacing=6 padding=10 max-width=infinity frame-alignment=leading "
                   "background=rounded(8,continuous) fill=quaternary@0.5"});
  // Repeated paddings add up instead of replacing each other: top is 24 + 1 = 25, and horizontal
  // gives 40 to both leading and trailing.
  cases.push_back({"edges add up",
                   hstack({}).padding(horizontal, 40).padding(Edge::top, 24).padding(Edge::bottom, 28).padding(Edge::top, 1),
                   "HStack padding=top:25,leading:40,bottom:28,trailing:40"});
  // In a grid, spacing() is printed as column-spacing, next to the separate row spacing.
  cases.push_back({"grid", grid({}).alignment(Alignment::leading).spacing(10).row_spacing_of(5),
                   "Grid alignment=leading column-spacing=10 row-spacing=5"});
  cases.push_back({"cell", text("홈페이지").grid_column_alignment(Alignment::trailing),
                   "Text \"홈페이지\" column-alignment=trailing"});
  // Attributes print in a fixed order, not in call order: resizable() is called first and printed
  // last.
  cases.push_back({"icon", app_icon().resizable().width(96).height(96), "AppIcon width=96 height=96 resizable"});
  cases.push_back({"fixed, id, appear", vstack({}).fixed_size().id("about").on_appear([] {}),
                   "VStack fixed-size id=about on-appear"});
  for (const LineCase& c : cases) {
    // EXPECT lets the loop go on after a mismatch, and the name tells which case failed.
    EXPECT_EQ(outline(c.element), std::string(c.line) + "\n") << c.name;
  }
}

TEST(Outline, NestsChildrenAndShowsInheritedButtonStyleAndDisabledState) {
  // The link style set on the inner HStack reaches its buttons as kind=link, while the eject
  // button keeps the borderless style set on itself. Disabling the second VStack marks the toggle
  // and the button inside it, though not the image. The font stays on the stack's own line, and
  // empty() leaves no trace.
  Element tree = vstack({
      hstack({
          button("VarnoNTFS에 관하여", [] {}),
          button("업데이트 확인…", [] {}).disabled(),
          spacer(),
      })
          .button_style(ButtonStyle::link)
          .font(TextStyle::callout),
      empty(),
      vstack({
          toggle("이 디스크는 항상 쓰기로 연결", false, [](bool) {}),
          button(image("eject"), [] {}).button_style(ButtonStyle::borderless).help("꺼내기"),
      })
          .disabled(),
  });
  EXPECT_EQ(outline(tree),
            "VStack\n"
            "  HStack font=callout button-style=link\n"
            "    Button \"VarnoNTFS에 관하여\" kind=link\n"
            "    Button \"업데이트 확인…\" kind=link disabled\n"
            "    Spacer\n"
            "  VStack disabled\n"
            "    Toggle \"이 디스크는 항상 쓰기로 연결\" on=false disabled\n"
            "    Button kind=borderless help=\"꺼내기\" disabled\n"
            "      Image \"eject\"\n");
}

TEST(Outline, ScenesOneLineEach) {
  demo::Model model;
  // Prints the scenes' own attributes without their content, unlike Desktop::outline(), which also
  // draws the label and what is open.
  EXPECT_EQ(outline(demo::scenes(model)),
            "MenuBarExtra \"데모\" style=window\n"
            "Window \"데모에 관하여\" id=about resizability=content-size\n");
}

}  // namespace
