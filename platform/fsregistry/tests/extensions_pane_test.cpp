// System Settings' extensions pane: where the registry is, each module with
// its switch and location, and a switch that turns a module on in the
// registry.
#include <gtest/gtest.h>

#include "foundation/temporary_directory.h"
#include "fsregistry/extensions_pane.h"
#include "ui/desktop.h"
#include "ui/text_renderer.h"

namespace {

using namespace fsregistry;

TEST(ExtensionsPane, ShowsTheRegistryAndTurnsAModuleOn) {
  foundation::TemporaryDirectory dir;
  // The modules directory does not exist yet, which the registry reads as an empty list, so the
  // first outline shows the no-modules text and no error.
  FSClient registry(dir.path() / "modules");
  ExtensionsPane pane(registry);
  ui::Desktop desktop(ui::Scenes{});
  desktop.add_window(pane.window());
  desktop.open_window(std::string(kExtensionsPaneWindowID));
  const std::string where = "등록 정보가 있는 곳: " + (dir.path() / "modules").string();
  // The outline is cut at its first "Window ", so whatever the desktop prints ahead of it does not
  // matter here.
  EXPECT_EQ(desktop.outline().substr(desktop.outline().find("Window ")),
            "Window \"로그인 항목 및 확장 프로그램\" id=system-settings resizability=content-size\n"
            "  VStack alignment=leading spacing=10 padding=20 width=420\n"
            "    Text \"File System Extensions\" font=headline\n"
            "    Text \"" + where + "\" font=caption style=secondary wraps\n"
            "    Text \"설치된 파일 시스템 확장 프로그램이 없습니다.\" font=callout style=secondary\n");

  // Installed straight into the registry after the first outline: the switch used below exists
  // only once the window's body has run again.
  ASSERT_TRUE(registry.install({"com.varnontfs.VarnoNTFS.fsmodule", "/Applications/VarnoNTFS.app/Contents/Extensions/"
                                "VarnoNTFSFS.appex", false}));
  const uint64_t before = desktop.generation();
  // The path is the window's ID, a slash and the switch's label, which is the bundle identifier.
  EXPECT_EQ(desktop.activate("system-settings/com.varnontfs.VarnoNTFS.fsmodule"), ui::Desktop::Activation::ran);
  EXPECT_GT(desktop.generation(), before);  // redrawn
  // Asks the registry itself, so a switch that changed only the drawing would fail here.
  auto modules = registry.installedExtensions();
  ASSERT_TRUE(modules);
  ASSERT_EQ(modules->size(), 1u);
  EXPECT_TRUE(modules->at(0).isEnabled);
  const std::string outline = desktop.outline();
  EXPECT_NE(outline.find("Toggle \"com.varnontfs.VarnoNTFS.fsmodule\" on=true"), std::string::npos) << outline;
  EXPECT_NE(outline.find("설치된 곳: /Applications/VarnoNTFS.app/Contents/Extensions/VarnoNTFSFS.appex"),
            std::string::npos)
      << outline;
}

}  // namespace
