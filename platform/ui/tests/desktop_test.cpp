/*
 * Drives a Desktop built from the demo scenes by activating controls through their ids, then
 * checks the model, the outline text and the generation counter. The fixture's model is what the
 * scenes read and change, so the effect of a press can be confirmed there. Drawing the label, menu
 * or banners records which properties were read, and a later change to one of them raises the
 * generation. A control answers while its menu, window or banner is on screen and is reported
 * missing otherwise, so the tests show things first.
 */
#include <gtest/gtest.h>

#include <map>

#include "demo_app.h"
#include "ui/controls.h"
#include "ui/desktop.h"

namespace {

using namespace ui;
using Activation = Desktop::Activation;

// Gathers the ids of what is_control accepts among the entries of controls(). Sorting makes the
// expected list independent of the order in the tree.
std::vector<std::string> ids_of(const Element& root, std::string_view scope) {
  std::vector<std::string> ids;
  for (const auto& [element, control] : controls(root, scope)) {
    if (is_control(*element)) ids.push_back(control.id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(ControlIds, FromExplicitIdTitleHelpOrSymbolScopedByIdentifiedAncestors) {
  // The eject button in VOL-1 takes its id from its help text; the one in VOL-2 has no help and
  // falls back to the symbol name. The outer stack has no id and adds nothing to the path. The
  // second 종료 would repeat an id within its scope, so it gets ~2.
  Element tree = vstack({
      vstack({button("이번만 쓰기 켜기", [] {}), button(image("eject"), [] {}).help("꺼내기")}).id("VOL-1"),
      vstack({button("이번만 쓰기 켜기", [] {}), button(image("eject"), [] {})}).id("VOL-2"),
      button("종료", [] {}),
      button("종료", [] {}),
      toggle("로그인할 때 실행", false, [](bool) {}).id("login"),
      hyperlink("example.org", "https://example.org"),
  });
  // Sorted by bytes: capital V comes before lowercase e and l, and Hangul, whose UTF-8 bytes lie
  // above ASCII, comes last.
  EXPECT_EQ(ids_of(tree, "menu"), (std::vector<std::string>{
                                      "menu/VOL-1/꺼내기",
                                      "menu/VOL-1/이번만 쓰기 켜기",
                                      "menu/VOL-2/eject",
                                      "menu/VOL-2/이번만 쓰기 켜기",
                                      "menu/example.org",
                                      "menu/login",
                                      "menu/종료",
                                      "menu/종료~2",
                                  }));
}

struct DemoDesktop : ::testing::Test {
  demo::Model model;
  // Its initialiser uses model, which therefore has to stay declared above it.
  Desktop desktop{demo::scenes(model)};
  std::vector<std::string> opened;
  int changes = 0;

  void SetUp() override {
    desktop.set_open_url([this](const std::string& url) { opened.push_back(url); });
    desktop.set_on_change([this] { ++changes; });
  }
};

// Activating menubar works as a switch: once shows the menu, again hides it. model.appeared rises
// on the change from hidden to shown, so it stays 1 through a repeated show_menu() and a redraw,
// and becomes 2 when the menu comes back.
TEST_F(DemoDesktop, MenuBarItemShowsAndHidesTheMenuWhichRunsOnAppearEachTimeItIsShown) {
  EXPECT_FALSE(desktop.menu_shown());
  EXPECT_EQ(desktop.activate("menu/이번만 쓰기 켜기"), Activation::missing);  // not on screen
  EXPECT_EQ(desktop.activate("menubar"), Activation::ran);
  EXPECT_TRUE(desktop.menu_shown());
  EXPECT_EQ(model.appeared, 1);
  desktop.show_menu();  // already shown
  EXPECT_EQ(model.appeared, 1);
  (void)desktop.menu();  // drawing again is not showing again
  EXPECT_EQ(model.appeared, 1);
  EXPECT_EQ(desktop.activate("menubar"), Activation::ran);
  EXPECT_FALSE(desktop.menu_shown());
  desktop.show_menu();
  EXPECT_EQ(model.appeared, 2);
}

TEST_F(DemoDesktop, ActivationRunsButtonsTogglesAndLinksButNotDisabledControls) {
  desktop.show_menu();
  EXPECT_EQ(desktop.activate("menu/이번만 쓰기 켜기"), Activation::ran);
  EXPECT_EQ(model.presses.peek(), 1);
  EXPECT_EQ(desktop.activate("menu/disk-1/꺼내기"), Activation::ran);
  EXPECT_EQ(model.ejected, 1);
  EXPECT_EQ(desktop.activate("menu/이 디스크는 항상 쓰기로 연결"), Activation::ran);
  EXPECT_TRUE(model.always.peek());
  EXPECT_EQ(desktop.activate("menu/이 디스크는 항상 쓰기로 연결"), Activation::ran);  // toggles back
  EXPECT_FALSE(model.always.peek());
  // Locking takes effect in the menu already on screen; the refused press leaves presses at 1.
  model.locked.set(true);
  EXPECT_EQ(desktop.activate("menu/이번만 쓰기 켜기"), Activation::disabled);
  EXPECT_EQ(model.presses.peek(), 1);
  EXPECT_EQ(desktop.activate("menu/없는 단추"), Activation::missing);

  EXPECT_EQ(desktop.activate("menu/VarnoNTFS에 관하여"), Activation::ran);  // opens the About window
  EXPECT_TRUE(desktop.window_open("about"));
  EXPECT_EQ(desktop.activate("about/example.org"), Activation::ran);
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.org"});
  EXPECT_EQ(desktop.activate("about/close"), Activation::ran);
  EXPECT_FALSE(desktop.window_open("about"));
  EXPECT_EQ(desktop.activate("about/example.org"), Activation::missing);
}

TEST_F(DemoDesktop, ChangesOfPropertiesThatShownViewsReadBumpTheGeneration) {
  (void)desktop.label();  // the label reads presses
  desktop.show_menu();
  // Taken after the label and menu were drawn, so the comparisons below measure just the property
  // changes.
  std::uint64_t before = desktop.generation();
  int changes_before = changes;
  model.unread.set(7);
  EXPECT_EQ(desktop.generation(), before);
  model.always.set(true);  // read by the menu
  EXPECT_GT(desktop.generation(), before);
  EXPECT_GT(changes, changes_before);

  desktop.hide_menu();
  (void)desktop.label();
  // Read again because hiding and drawing came in between. The set(false) that follows is a real
  // change, since always became true above, so an unmoved counter shows that the hidden menu no
  // longer listens.
  before = desktop.generation();
  model.always.set(false);  // only the hidden menu read it
  EXPECT_EQ(desktop.generation(), before);
  model.presses.set(4);  // the label did
  EXPECT_GT(desktop.generation(), before);
}

TEST_F(DemoDesktop, OutlineShowsTheLabelTheShownMenuAndOpenWindows) {
  EXPECT_EQ(desktop.outline(),
            "MenuBarExtra \"데모\" style=window\n"
            "  Image \"externaldrive\"\n");
  desktop.show_menu();
  // One press changes two places in the expected text: the label's symbol gains .fill and the
  // counter line reads 1.
  desktop.activate("menu/이번만 쓰기 켜기");
  desktop.open_window("about");
  desktop.open_window("unknown");  // ignored
  // Compared as one whole string, so a change to the demo scenes or to how an attribute prints
  // must be carried over here.
  EXPECT_EQ(desktop.outline(),
            "MenuBarExtra \"데모\" style=window\n"
            "  Image \"externaldrive.fill\"\n"
            "MenuWindow\n"
            "  VStack alignment=leading spacing=12 padding=16 width=380 on-appear\n"
            "    Text \"데모 디스크\" font=headline\n"
            "    HStack alignment=center id=disk-1\n"
            "      Image \"lock\" style=secondary\n"
            "      Text \"USB 디스크\" weight=bold\n"
            "      Spacer\n"
            "      Button kind=borderless help=\"꺼내기\"\n"
            "        Image \"eject\"\n"
            "    Text \"누른 횟수: 1\" font=callout style=secondary\n"
            "    Button \"이번만 쓰기 켜기\" kind=automatic\n"
            "    Toggle \"이 디스크는 항상 쓰기로 연결\" on=false\n"
            "    Divider\n"
            "    HStack font=callout button-style=link\n"
            "      Button \"VarnoNTFS에 관하여\" kind=link\n"
            "      Spacer\n"
            "Window \"데모에 관하여\" id=about resizability=content-size\n"
            "  VStack spacing=6 padding=top:24,leading:40,bottom:28,trailing:40 fixed-size\n"
            "    AppIcon width=96 height=96 resizable\n"
            "    Text \"VarnoNTFS\" font=title weight=bold\n"
            "    Text \"Windows 디스크를 Mac에서 읽고 쓰기\" font=callout padding=top:12\n"
            "    Grid alignment=leading column-spacing=10 row-spacing=5 font=callout\n"
            "      GridRow\n"
            "        Text \"홈페이지\" style=secondary column-alignment=trailing\n"
            "        Link \"example.org\" url=https://example.org\n");
}

TEST_F(DemoDesktop, OpeningAnOpenWindowBringsItToTheFront) {
  Scenes s = demo::scenes(model);
  s.windows.push_back(Window{"둘째", "second", [](const Environment&) { return text("둘째 창"); }, false});
  Desktop d(std::move(s));
  d.open_window("about");
  d.open_window("second");
  d.open_window("about");
  std::vector<std::string> order;
  // The list runs from back to front: about moves from first to last when opened again and is not
  // listed twice.
  for (const Window* w : d.open_windows()) order.push_back(w->id);
  EXPECT_EQ(order, (std::vector<std::string>{"second", "about"}));
}

// The platform's own parts of the screen: banners drawn with observation
// and worked under the "banners" scope, and windows added at run time.
TEST_F(DemoDesktop, BannersAndAddedWindowsAreOnScreenAndWork) {
  demo::Model banners;  // `unread`: how many banners show
  // A separate name is needed because the vector inside the callback below is also called banners
  // and hides the model there.
  auto& shown = banners.unread;
  int answered = 0;
  desktop.set_banners([&] {
    std::vector<Element> banners;
    // get() registers the read while the banners are drawn, which is what lets shown.set(1) raise
    // the generation later.
    for (int i = 0; i < shown.get(); ++i) {
      banners.push_back(vstack({text("배너"), button("쓰기 켜기", [&] {
                                                  ++answered;
                                                  // Removes the pressed banner: with one shown the
                                                  // count goes from 1 to 0, and a second press finds
                                                  // nothing.
                                                  shown.set(shown.peek() - 1);
                                                })})
                            .id("volume-" + std::to_string(i)));
    }
    return banners.empty() ? empty() : vstack(std::move(banners));
  });
  EXPECT_EQ(desktop.outline().find("Banners"), std::string::npos);
  const uint64_t before = desktop.generation();
  shown.set(1);
  EXPECT_GT(desktop.generation(), before);  // observed
  EXPECT_NE(desktop.outline().find("Banners\n  VStack\n    VStack id=volume-0\n"), std::string::npos)
      << desktop.outline();
  EXPECT_EQ(desktop.activate("banners/volume-0/쓰기 켜기"), Activation::ran);
  EXPECT_EQ(answered, 1);
  EXPECT_EQ(desktop.activate("banners/volume-0/쓰기 켜기"), Activation::missing);

  desktop.add_window(Window{"소프트웨어 업데이트", "software-update", [](const Environment&) { return text("1.1.0"); }, true});
  // This window has an empty content function and must not replace the first; the title at the
  // back of the list shows that it was dropped.
  desktop.add_window(Window{"other", "software-update", {}, false});  // the id is taken: ignored
  EXPECT_EQ(desktop.scenes().windows.back().title, "소프트웨어 업데이트");
  desktop.open_window("software-update");
  EXPECT_NE(desktop.outline().find("Window \"소프트웨어 업데이트\" id=software-update resizability=content-size\n"
                                   "  Text \"1.1.0\"\n"),
            std::string::npos)
      << desktop.outline();
  EXPECT_EQ(desktop.activate("software-update/close"), Activation::ran);
  EXPECT_FALSE(desktop.window_open("software-update"));
}

}  // namespace
