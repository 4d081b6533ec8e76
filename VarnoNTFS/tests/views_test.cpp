// The application's face as text outlines: the menu-bar icon, the warning
// box, each state of a volume's row, the menu window and the About window,
// and every control calling the operation it names.
#include <gtest/gtest.h>

#include <fstream>

#include "about_view.h"
#include "app_fixture.h"
#include "extension_hint.h"
#include "menu_bar_label.h"
#include "volume_row.h"

namespace varno::testing {
namespace {

using shared::ReadOnlyReason;
using shared::RepairProgress;

// Each state's hint is built on its own and compared as one whole outline, so a changed word,
// colour or indent fails. The view does not decide whether it should appear: for unknown and
// enabled it draws the same box as for disabled. Missing and elsewhere get their own title and
// text and no button.
TEST(ExtensionHintOutline, EachStateHasItsTitleTextAndButton) {
  const std::string box =
      "VStack alignment=leading spacing=6 padding=10 max-width=infinity frame-alignment=leading "
      "background=rounded(8,continuous) fill=orange@0.12\n";
  const std::string offTitle = "  Label \"VarnoNTFS 확장 프로그램이 꺼져 있습니다.\" symbol=exclamationmark.triangle style=orange\n";
  const std::string offText =
      "  Text \"시스템 설정 › 일반 › 로그인 항목 및 확장 프로그램 › 확장 프로그램 › 유형별 › File System Extensions에서 "
      "VarnoNTFS를 켜세요. 켜기 전에 꽂은 디스크는 다시 꽂아야 합니다.\" font=callout wraps\n";
  const std::string settings = "  Button \"확장 프로그램 설정 열기\" kind=automatic\n";
  struct Case {
    ExtensionState state;
    std::string outline;
  } cases[] = {
      {ExtensionState::unknown(), box + offTitle + offText + settings},
      {ExtensionState::enabled(), box + offTitle + offText + settings},
      {ExtensionState::disabled(), box + offTitle + offText + settings},
      {ExtensionState::missing(),
       box + "  Label \"VarnoNTFS 확장 프로그램을 찾을 수 없습니다.\" symbol=exclamationmark.triangle style=orange\n" +
           "  Text \"이 앱을 응용 프로그램 폴더로 옮긴 뒤 다시 실행하세요.\" font=callout wraps\n"},
      {ExtensionState::elsewhere("/Users/kim/Downloads/VarnoNTFS.app/Contents/Extensions/VarnoNTFSFS.appex"),
       box +
           "  Label \"VarnoNTFS 확장 프로그램이 다른 위치의 사본으로 등록되어 있습니다.\" "
           "symbol=exclamationmark.triangle style=orange\n" +
           "  Text \"이 앱을 응용 프로그램 폴더에서 다시 실행하세요. 등록된 위치: "
           "/Users/kim/Downloads/VarnoNTFS.app/Contents/Extensions/VarnoNTFSFS.appex\" font=callout wraps\n"},
  };
  for (const auto& c : cases) {
    // The counter is new for each case and is declared before the hint, whose action holds a
    // reference to it.
    int opened = 0;
    ui::Element hint = ExtensionHint{c.state, [&] { ++opened; }}.body();
    EXPECT_EQ(ui::outline(hint), c.outline) << c.state.text();
    // The children are label, text, button, in that order. Missing and elsewhere have two
    // children, so no action runs for them; a button lost from another state is caught by the
    // outline comparison above.
    if (hint.children.size() == 3 && hint.children[2].kind == ui::Kind::button) {
      hint.children[2].action();
      EXPECT_EQ(opened, 1);
    }
  }
}

// A value that is absent or not a string leaves its place empty while the space and brackets stay:
// the number 45 as the build gives "()", and without a short version two spaces remain. The "%@"
// case shows that a value is inserted as it is and not read as a format. Null info behaves like an
// empty object.
TEST(AboutVersion, ShortVersionAndBuildOrEmptyPlaces) {
  struct Case {
    nlohmann::json info;
    const char* text;
  } cases[] = {
      {{{"CFBundleShortVersionString", "1.2.3"}, {"CFBundleVersion", "45"}}, "버전 1.2.3 (45)"},
      {{{"CFBundleVersion", "45"}}, "버전  (45)"},
      {{{"CFBundleShortVersionString", "1.2.3"}, {"CFBundleVersion", 45}}, "버전 1.2.3 ()"},
      {{{"CFBundleShortVersionString", "%@"}, {"CFBundleVersion", "7"}}, "버전 %@ (7)"},
      {nlohmann::json::object(), "버전  ()"},
      {nullptr, "버전  ()"},
  };
  for (const auto& c : cases) EXPECT_EQ(AboutView{c.info}.versionText(), c.text) << c.info.dump();
}

// Googletest builds a new fixture for each TEST_F, so mounts, files and settings do not carry
// over. The tests call launch() themselves, after putting in place what the first scan is to find.
class Views : public AppFixture {};

// Launch makes the monitor (which scans at once), then the notifier, which
// takes the monitor's mounts, then the updater, started at once.
TEST_F(Views, LaunchMakesTheMonitorTheNotifierAndTheUpdater) {
  // Mounted before launch, this volume must be found by the first scan and still cause no
  // notification.
  table.mount(moduleVolume("/media/a", "A", kUuidA));
  launch();
  // Checked before this test runs the loop, so the listing cannot depend on a later mount event.
  EXPECT_NE(listed(kUuidA), nullptr);
  EXPECT_EQ(center.delegate(), app->notifier.get());
  EXPECT_EQ(app->notifier->monitor, app->monitor);
  EXPECT_TRUE(app->updater->updater().started());
  EXPECT_TRUE(center.deliveredNotifications().empty());  // mounted before launch
  table.mount(moduleVolume("/media/b", "B", kUuidB));
  // The mount is reported through the loop; until it runs, the notification centre has nothing to
  // show. Exactly one notification means that A, mounted earlier, is not announced late.
  loop->runPending();
  ASSERT_EQ(center.deliveredNotifications().size(), 1u);
  EXPECT_EQ(center.deliveredNotifications()[0].request.content.body, "읽기/쓰기로 연결했습니다.");
}

// The icon sums up the state: the warning whenever the module needs the
// user, else a filled drive while a module volume is writable.
TEST_F(Views, MenuBarIconFollowsTheRegistrationAndTheVolumes) {
  // A template image would be drawn in a single colour by the menu bar, so template=false is what
  // keeps the red of the palette.
  const std::string warning =
      "Image \"externaldrive.badge.exclamationmark\" font=15 weight=regular palette=red,primary template=false\n";
  const std::string filled = "Image \"externaldrive.fill\"\n";
  const std::string outlined = "Image \"externaldrive\"\n";
  // The fields are positional: the fourth says the module's driver mounted the volume, the fifth
  // that it is read-only. Both are bools, so swapping them would still compile and turn one helper
  // into something else.
  auto readOnly = [](std::string id) {
    return MountedVolume{"/media/r", "R", std::move(id), true, true, 1, 1, std::nullopt};
  };
  auto writable = [](std::string id) {
    return MountedVolume{"/media/w", "W", std::move(id), true, false, 1, 1, std::nullopt};
  };
  // Mounted by the system's driver, so its id is its path. It is writable, yet it must not fill
  // the icon, because only the module's own volumes count for that.
  MountedVolume systemDriver{"/media/s", "S", "/media/s", false, false, 1, 1, std::nullopt};
  // The cases fix the precedence. Disabled, missing and elsewhere warn whatever is mounted.
  // Unknown warns only once the system driver holds a volume, and then even beside a writable
  // module volume. Enabled does not warn, whichever driver holds the volume.
  struct Case {
    const char* what;
    ExtensionState state;
    std::vector<MountedVolume> volumes;
    std::string icon;
  } cases[] = {
      {"enabled, nothing mounted", ExtensionState::enabled(), {}, outlined},
      {"enabled, read-only", ExtensionState::enabled(), {readOnly(kUuidA)}, outlined},
      {"enabled, one writable", ExtensionState::enabled(), {readOnly(kUuidA), writable(kUuidB)}, filled},
      {"enabled, the system driver's writable", ExtensionState::enabled(), {systemDriver}, outlined},
      {"unknown, nothing mounted", ExtensionState::unknown(), {}, outlined},
      {"unknown, writable", ExtensionState::unknown(), {writable(kUuidA)}, filled},
      {"unknown, the system driver's", ExtensionState::unknown(), {writable(kUuidA), systemDriver}, warning},
      {"disabled", ExtensionState::disabled(), {writable(kUuidA)}, warning},
      {"missing", ExtensionState::missing(), {}, warning},
      {"elsewhere", ExtensionState::elsewhere("/tmp/x.appex"), {}, warning},
  };
  // One launch serves all the cases. Each sets the state and the list directly and reads the label
  // without running the loop, so no rescan in between can replace the values.
  launch();
  for (const auto& c : cases) {
    monitor->extensionState.set(c.state);
    monitor->volumes.set(c.volumes);
    EXPECT_EQ(ui::outline(desktop->label()), c.icon) << c.what;
  }
}

// The row has two sources: the mount's own flag, readOnly, and the status file, which may be
// absent. They are set separately because the same read-only mount looks different with no status
// and with a status that gives no reason.
struct RowCase {
  const char* what;
  bool ours;
  bool readOnly;
  std::optional<shared::VolumeStatus> status;
  std::string details;  // the lines under the header
};

// Builds a status that reports the volume as not writable. Without a reason it is still a status,
// which the row treats differently from having none; repair matters only to the needs-repair
// cases.
shared::VolumeStatus status(std::optional<ReadOnlyReason> reason, std::optional<RepairProgress> repair = std::nullopt) {
  return {"Disk A", false, reason, std::nullopt, repair, foundation::Date(kStartDate)};
}

// Indented by two spaces for a row drawn on its own. Inside the menu window the same controls sit
// two spaces deeper, so searches there use four.
const std::string kToggleOff = "  Toggle \"이 디스크는 항상 쓰기로 연결\" on=false\n";
const std::string kGrantButton = "  Button \"이번만 쓰기 켜기\" kind=automatic\n";

// The reason is in the secondary style and the hint is not. An empty hint adds no line at all, as
// an empty Text would change the outline.
std::string reasonLines(const std::string& text, const std::string& hint = "") {
  std::string lines = "  Text \"" + text + "\" font=callout style=secondary\n";
  if (!hint.empty()) lines += "  Text \"" + hint + "\" font=callout\n";
  return lines;
}

// Which controls a row offers depends on the reason. The one-time write button appears with no
// status or with notAllowed, but not for a status without a reason. The repair button appears only
// while no repair has been started. The module's rows all end with the toggle; the system driver's
// row has no controls below its header.
TEST_F(Views, EachStateOfAVolumeRow) {
  // These two lines stay through the whole repair. Only what follows changes: the button, then the
  // progress line, then the result. After a failure the button does not come back.
  const std::string needsRepair =
      reasonLines("쓰는 도중에 뽑혀 정리가 필요합니다.",
                  "'정리하기'를 누르면 끊긴 쓰기의 흔적을 고친 뒤 다시 쓸 수 있습니다. 읽기는 지금도 됩니다.");
  const std::string readingWorks = "읽기는 그대로 할 수 있습니다.";
  std::vector<RowCase> cases = {
      {"writable", true, false, std::nullopt, "  Text \"읽기/쓰기\" font=callout style=secondary\n" + kToggleOff},
      {"no status file", true, true, std::nullopt, reasonLines("쓰기를 켜지 않았습니다.") + kGrantButton + kToggleOff},
      {"not allowed", true, true, status(ReadOnlyReason::notAllowed),
       reasonLines("쓰기를 켜지 않았습니다.") + kGrantButton + kToggleOff},
      {"status without a reason", true, true, status(std::nullopt), reasonLines("쓰기를 켜지 않았습니다.") + kToggleOff},
      {"device read-only", true, true, status(ReadOnlyReason::deviceReadOnly),
       reasonLines("장치가 쓰기를 받지 않습니다.") + kToggleOff},
      {"log in use", true, true, status(ReadOnlyReason::windowsLogInUse),
       reasonLines("Windows에서 '안전하게 제거'하지 않고 뽑은 디스크입니다.",
                   "Windows PC에 연결해 '하드웨어 안전하게 제거'로 꺼낸 뒤 다시 꽂으면 쓸 수 있습니다.") +
           kToggleOff},
      {"hibernated", true, true, status(ReadOnlyReason::windowsHibernated),
       reasonLines("Windows가 최대 절전이나 빠른 시작으로 꺼진 디스크입니다.",
                   "Windows를 '다시 시작'으로 완전히 끈 뒤(빠른 시작 끄기) 다시 연결하면 쓸 수 있습니다.") +
           kToggleOff},
      {"marked dirty", true, true, status(ReadOnlyReason::markedDirty),
       reasonLines("Windows가 검사가 필요하다고 표시한 디스크입니다.",
                   "Windows PC에 연결해 디스크 검사(chkdsk)를 마친 뒤 다시 꽂으면 쓸 수 있습니다.") +
           kToggleOff},
      {"unsupported", true, true, status(ReadOnlyReason::unsupported),
       reasonLines("이 드라이버가 쓸 수 없는 형식의 볼륨입니다.", readingWorks) + kToggleOff},
      {"other", true, true, status(ReadOnlyReason::other),
       reasonLines("안전하게 쓸 수 있는 상태가 아닙니다.", readingWorks) + kToggleOff},
      {"needs repair", true, true, status(ReadOnlyReason::needsRepair),
       needsRepair + "  Button \"정리하기\" kind=automatic\n" + kToggleOff},
      {"repairing", true, true, status(ReadOnlyReason::needsRepair, RepairProgress::running),
       needsRepair + "  HStack alignment=center spacing=6\n" + "    Progress indeterminate control-size=small\n" +
           "    Text \"정리하는 중입니다. 파일이 많으면 몇 분 걸립니다.\" font=callout\n" + kToggleOff},
      {"repaired", true, true, status(ReadOnlyReason::needsRepair, RepairProgress::succeeded),
       needsRepair + "  Text \"정리를 마쳤습니다. 다시 연결하는 중입니다.\" font=callout\n" + kToggleOff},
      {"repair failed", true, true, status(ReadOnlyReason::needsRepair, RepairProgress::failed),
       needsRepair +
           "  Text \"이 디스크는 여기서 정리할 수 없습니다. Windows PC에서 디스크 검사(chkdsk)를 해 주세요.\" "
           "font=callout style=orange wraps\n" +
           kToggleOff},
      {"the system driver's", false, true, std::nullopt,
       "  Text \"macOS의 내장 드라이버가 읽기 전용으로 연결했습니다.\" font=callout style=secondary\n"},
  };
  // The rows ask the monitor for the volume's setting. No settings were stored before this launch,
  // so every toggle in the table is off.
  launch();
  for (const auto& c : cases) {
    // Sizes are given as total, then free, but shown the other way round and in decimal units:
    // 12,345,678,901 bytes free becomes 12.35 GB and 931,509,000,000 in total becomes 931.51 GB.
    MountedVolume volume{"/media/a", "Disk A", kUuidA, c.ours, c.readOnly, 931'509'000'000, 12'345'678'901, c.status};
    // The header is the same for every state except its icon, which follows the mount's read-only
    // flag and not the driver or the status. Comparing header and details as one string also
    // proves that nothing extra is drawn between or after them.
    const std::string header = std::string("VStack alignment=leading spacing=6 padding=10 ") +
                               "max-width=infinity frame-alignment=leading " +
                               "background=rounded(8,continuous) fill=quaternary@0.5 id=" + kUuidA + "\n" +
                               "  HStack alignment=center\n" +
                               (c.readOnly ? "    Image \"lock\" style=secondary\n" : "    Image \"pencil\" style=green\n") +
                               "    Text \"Disk A\" weight=bold\n" + "    Spacer\n" +
                               "    Text \"12.35 GB 남음 / 931.51 GB\" font=callout style=secondary\n" +
                               "    Button kind=borderless help=\"꺼내기\"\n" + "      Image \"eject\"\n";
    EXPECT_EQ(ui::outline(VolumeRow{volume, monitor}.body()), header + c.details) << c.what;
  }
}

// A mount whose host ended: its name and eject button, and what to do.
TEST_F(Views, ADisconnectedRowOffersOnlyItsEject) {
  launch();
  // Apart from the zero sizes and the last field, which marks the mount as disconnected, these are
  // the values of the "no status file" row above. That one field must therefore remove the write
  // button, the toggle and the size text, and replace the lock.
  MountedVolume volume{"/media/a", "Disk A", kUuidA, true, true, 0, 0, std::nullopt, true};
  EXPECT_EQ(ui::outline(VolumeRow{volume, monitor}.body()),
            std::string("VStack alignment=leading spacing=6 padding=10 max-width=infinity frame-alignment=leading "
                        "background=rounded(8,continuous) fill=quaternary@0.5 id=") +
                kUuidA +
                "\n"
                "  HStack alignment=center\n"
                "    Image \"exclamationmark.triangle\" style=orange\n"
                "    Text \"Disk A\" weight=bold\n"
                "    Spacer\n"
                "    Button kind=borderless help=\"꺼내기\"\n"
                "      Image \"eject\"\n"
                "  Text \"연결이 끊긴 디스크입니다. 꺼내기 버튼을 눌러 정리하세요.\" font=callout style=secondary wraps\n");
}

// The toggle shows the volume's own choice, greyed out while every volume is
// written anyway.
TEST_F(Views, TheAlwaysWriteToggleShowsItsSettingAndIsDisabledUnderWriteAll) {
  // Stored before launch so that the monitor starts with it. One disk has its own choice and the
  // other has none, so the two toggles must differ even while writeAll overrides both.
  putFile("write-settings.json",
          R"({"volumes":{"5652E54F-4E54-4653-0000-00000000000A":{"alwaysWrite":true,"name":"A"}},"writeAll":true})");
  table.mount(moduleVolume("/media/a", "A", kUuidA));
  table.mount(moduleVolume("/media/b", "B", kUuidB));
  launch();
  desktop->show_menu();
  std::string menu = menuOutline();
  // The newline in each search text matters: it proves that the line ends there, so "on=true"
  // followed by "disabled" cannot pass for an enabled toggle.
  EXPECT_NE(menu.find("    Toggle \"이 디스크는 항상 쓰기로 연결\" on=true disabled\n"), std::string::npos) << menu;
  EXPECT_NE(menu.find("    Toggle \"이 디스크는 항상 쓰기로 연결\" on=false disabled\n"), std::string::npos) << menu;
  EXPECT_NE(menu.find("  Toggle \"모든 NTFS 디스크를 항상 쓰기로 연결\" on=true\n"), std::string::npos) << menu;
  // A control is addressed by its place: the window, the volume's id, then the control's title. A
  // disabled control is found but not run, which differs from not being found.
  EXPECT_EQ(desktop->activate(std::string("menu/") + kUuidA + "/이 디스크는 항상 쓰기로 연결"),
            ui::Desktop::Activation::disabled);

  // Switching the global setting off frees the row toggles, and each still has its earlier value:
  // writeAll covers the single choices without changing them.
  desktop->activate("menu/모든 NTFS 디스크를 항상 쓰기로 연결");  // off
  menu = menuOutline();
  EXPECT_NE(menu.find("    Toggle \"이 디스크는 항상 쓰기로 연결\" on=true\n"), std::string::npos) << menu;
  EXPECT_NE(menu.find("    Toggle \"이 디스크는 항상 쓰기로 연결\" on=false\n"), std::string::npos) << menu;
}

// The part below the disk list, indented as in the menu's own outline. The bottom row is left out
// because it changes when the warning box shows.
const std::string kMenuTail =
    "  Divider\n"
    "  Toggle \"모든 NTFS 디스크를 항상 쓰기로 연결\" on=false\n"
    "  Toggle \"로그인할 때 실행\" on=false\n"
    "  Divider\n"
    "  HStack alignment=center spacing=16 font=callout button-style=link\n"
    "    Button \"VarnoNTFS에 관하여\" kind=link\n"
    "    Button \"업데이트 확인…\" kind=link\n"
    "    Spacer\n";

TEST_F(Views, TheEmptyMenuWindow) {
  // Without an installed and enabled module the window would hold the warning box and the icon
  // would be the warning.
  installModule(kModulePath, true);
  launch();
  desktop->show_menu();
  EXPECT_EQ(desktop->outline(),
            "MenuBarExtra \"VarnoNTFS\" style=window\n"
            "  Image \"externaldrive\"\n"
            "MenuWindow\n"
            "  VStack alignment=leading spacing=12 padding=16 width=380 on-appear\n"
            "    Text \"VarnoNTFS\" font=headline\n"
            "    Text \"연결된 NTFS 디스크가 없습니다.\" style=secondary\n" +
                [] {
                  // The outline of the whole desktop puts the menu two spaces deeper, so each line
                  // of the tail is shifted by that much.
                  std::string tail;
                  for (size_t at = 0; at < kMenuTail.size();) {
                    // Each step takes one line with its newline. The tail must therefore end in a
                    // newline: if none were found, npos + 1 would wrap to 0 and the loop would
                    // start again from the beginning.
                    size_t end = kMenuTail.find('\n', at) + 1;
                    tail += "  " + kMenuTail.substr(at, end - at);
                    at = end;
                  }
                  return tail;
                }() +
                "    HStack alignment=center\n"
                "      Button \"확장 프로그램 설정 열기\" kind=automatic\n"
                "      Spacer\n"
                "      Button \"종료\" kind=automatic\n");
}

// While the warning box shows, the bottom row has no settings button; the
// box's own button shows only where switching the module on is the remedy.
TEST_F(Views, TheWarningBoxReplacesTheBottomSettingsButton) {
  // The count covers the box and the bottom row together. One button in the "off" case is the
  // box's own, and none in the "missing" case means that both are gone.
  struct Case {
    const char* what;
    std::optional<bool> moduleEnabled;  // none: not installed
    int settingsButtons;
  } cases[] = {
      {"off", false, 1},
      {"missing", std::nullopt, 0},
  };
  table.mount(moduleVolume("/media/a", "A", kUuidA));
  for (const auto& c : cases) {
    if (c.moduleEnabled) installModule(kModulePath, *c.moduleEnabled);
    // Launched again for each case, so that the start-up scan sees the module as this case left
    // it.
    launch();
    desktop->show_menu();
    std::string menu = menuOutline();
    EXPECT_NE(menu.find("  VStack alignment=leading spacing=6 padding=10 max-width=infinity"), std::string::npos)
        << c.what;
    size_t buttons = 0;
    // Moving on by one byte may land inside a Korean character. That is harmless, since the search
    // compares bytes and the title begins with the first byte of a character.
    for (size_t at = menu.find("확장 프로그램 설정 열기"); at != std::string::npos;
         at = menu.find("확장 프로그램 설정 열기", at + 1)) {
      ++buttons;
    }
    EXPECT_EQ(buttons, size_t(c.settingsButtons)) << c.what << "\n" << menu;
    // The bottom row starts directly with its spacer, which shows that the settings button is
    // missing from this row and not just from the count.
    EXPECT_NE(menu.find("  HStack alignment=center\n    Spacer\n    Button \"종료\" kind=automatic\n"),
              std::string::npos)
        << c.what;
    // The uninstall is evaluated first, so the module is gone before the "missing" case launches.
    // It may fail only where nothing was installed.
    ASSERT_TRUE(modules.uninstall(moduleIdentifier()) || !c.moduleEnabled);
  }
}

// The failure text stays under the list until the next remount starts.
TEST_F(Views, ARemountFailureShowsUnderTheListUntilTheNextRemount) {
  auto a = moduleVolume("/media/a", "Disk A", kUuidA);
  // A read-only volume without a status file is what brings up the one-time write button used
  // below.
  a.readOnly = true;
  table.mount(a);
  installModule(kModulePath, true);
  launch();
  desktop->show_menu();
  // Set before the click, so that the remount fails at its first step, the unmount. Activation
  // still returns ran, because that only says the button's action was called.
  backend->refuseUnmount(kUuidA, diskarb::kDAReturnBusy);
  EXPECT_EQ(desktop->activate(std::string("menu/") + kUuidA + "/이번만 쓰기 켜기"), ui::Desktop::Activation::ran);
  settle();
  // The divider at the end fixes the place of the message: last in the list part, directly above
  // the general settings.
  const std::string failure =
      "  Label \"'Disk A'에 열려 있는 파일이 있어 다시 연결하지 못했습니다. 디스크를 뽑았다 다시 꽂으면 "
      "적용됩니다.\" symbol=exclamationmark.triangle font=callout style=orange wraps\n"
      "  Divider\n";
  EXPECT_NE(menuOutline().find(failure), std::string::npos) << menuOutline();

  loop->advance(2.0);
  settle();
  EXPECT_NE(menuOutline().find(failure), std::string::npos);  // a rescan keeps it
  EXPECT_EQ(desktop->activate(std::string("menu/") + kUuidA + "/이번만 쓰기 켜기"), ui::Desktop::Activation::ran);
  // Read before settle(), so the text is cleared by the start of the remount. How the second
  // attempt ends plays no part.
  EXPECT_EQ(menuOutline().find("Label \"'Disk A'"), std::string::npos);
}

// Every control calls the operation it names, and the menu window rescans
// each time it is shown.
TEST_F(Views, EveryControlCallsItsOperation) {
  // The two volumes are set up to show different buttons: A has no status file and offers the
  // one-time write, B needs repair and offers the repair.
  auto a = moduleVolume("/media/a", "A", kUuidA);
  a.readOnly = true;
  table.mount(a);
  auto b = moduleVolume("/media/b", "B", kUuidB);
  b.readOnly = true;
  table.mount(b);
  // Written before launch, so that the first scan already finds the reason and the row has its
  // repair button.
  shared::writeStatus({"B", false, ReadOnlyReason::needsRepair, std::nullopt, std::nullopt, foundation::Date::now()},
                      *foundation::UUID::fromString(kUuidB));
  installModule(kModulePath, true);
  launch();
  const std::string rowA = std::string("menu/") + kUuidA + "/";
  const std::string rowB = std::string("menu/") + kUuidB + "/";

  table.volume("/media/a").availableBlocks = 100;  // changed without a notification
  desktop->activate("menubar");
  ASSERT_TRUE(desktop->menu_shown());
  // Free space is the available blocks times the block size: 100 * 4096 = 409,600 bytes. Only a
  // new scan can have picked this up.
  EXPECT_EQ(listed(kUuidA)->free, 100 * 4096);  // shown: rescanned

  using Activation = ui::Desktop::Activation;
  EXPECT_EQ(desktop->activate(rowA + "이번만 쓰기 켜기"), Activation::ran);
  settle();
  // The permission ends 120 seconds after the start time; the repair's limit below is the same.
  EXPECT_EQ(monitor->settings.get().volumes.at(kUuidA).grantedUntil, foundation::Date(kStartDate + 120));
  EXPECT_EQ(desktop->activate(rowB + "정리하기"), Activation::ran);
  settle();
  EXPECT_EQ(monitor->settings.get().volumes.at(kUuidB).repairUntil, foundation::Date(kStartDate + 120));
  // Each permission takes effect through an unmount followed by a mount of that volume alone. The
  // order A, then B is certain because settle() finishes the first remount before the second
  // click.
  EXPECT_EQ(remounts(), (std::vector<std::string>{"unmount " + std::string(kUuidA), "mount " + std::string(kUuidA),
                                                  "unmount " + std::string(kUuidB), "mount " + std::string(kUuidB)}));

  EXPECT_EQ(desktop->activate(rowA + "이 디스크는 항상 쓰기로 연결"), Activation::ran);
  EXPECT_TRUE(monitor->alwaysWrite(*listed(kUuidA)));
  EXPECT_EQ(desktop->activate("menu/모든 NTFS 디스크를 항상 쓰기로 연결"), Activation::ran);
  EXPECT_TRUE(monitor->settings.get().writeAll);
  // Lets the work started by the two toggles end before the next controls are tried.
  settle();

  EXPECT_EQ(desktop->activate("menu/로그인할 때 실행"), Activation::ran);
  // The service itself is asked as well as the menu, so a toggle that only changed its own look
  // would fail.
  EXPECT_EQ(loginItem.status(), loginitem::SMAppService::Status::enabled);
  EXPECT_NE(menuOutline().find("Toggle \"로그인할 때 실행\" on=true"), std::string::npos);
  EXPECT_EQ(desktop->activate("menu/로그인할 때 실행"), Activation::ran);
  EXPECT_EQ(loginItem.status(), loginitem::SMAppService::Status::notRegistered);
  // A registration that fails shows the actual state again.
  fs::remove_all(root_.path() / "autostart");
  // A plain file now stands where the directory was, so the registration cannot store its entry.
  // The directory has to be removed first, as a stream cannot open one for writing. The temporary
  // stream closes at the end of this statement, before the click.
  std::ofstream(root_.path() / "autostart") << "not a directory";
  EXPECT_EQ(desktop->activate("menu/로그인할 때 실행"), Activation::ran);
  EXPECT_NE(menuOutline().find("Toggle \"로그인할 때 실행\" on=false"), std::string::npos);

  EXPECT_EQ(desktop->activate("menu/확장 프로그램 설정 열기"), Activation::ran);
  EXPECT_EQ(openedURLs, std::vector<std::string>{"x-apple.systempreferences:com.apple.LoginItems-Settings.extension"});

  EXPECT_EQ(desktop->activate("menu/업데이트 확인…"), Activation::ran);
  EXPECT_TRUE(application.isActive());
  // Exactly one: starting the updater at launch does not count as a check.
  EXPECT_EQ(app->updater->updater().checksStarted(), 1);
  // The update check has just made the application active. Without this reset, the About button
  // would pass the isActive() check below without activating anything itself.
  application.resignActive();
  EXPECT_EQ(desktop->activate("menu/VarnoNTFS에 관하여"), Activation::ran);
  EXPECT_TRUE(desktop->window_open("about"));
  EXPECT_TRUE(application.isActive());

  EXPECT_EQ(desktop->activate(rowA + "꺼내기"), Activation::ran);
  EXPECT_EQ(table.ejected(), std::vector<std::string>{"/media/a"});
  // The eject is recorded at once, but the row goes only when the loop delivers the unmount and
  // the list is scanned again.
  loop->runPending();
  EXPECT_EQ(listed(kUuidA), nullptr);

  EXPECT_EQ(desktop->activate("menu/종료"), Activation::ran);
  // The fake application only records the request, so the test can still ask it afterwards.
  EXPECT_TRUE(application.terminated());
}

TEST_F(Views, TheAboutWindow) {
  launch();
  desktop->open_window("about");
  // The version line comes from the bundle information through the same text as in AboutVersion.
  // Only the first label carries column-alignment, because in a SwiftUI grid one cell sets it for
  // its whole column.
  EXPECT_EQ(ui::outline(desktop->window("about")),
            "VStack alignment=center spacing=6 padding=top:24,leading:40,bottom:28,trailing:40 fixed-size\n"
            "  AppIcon width=96 height=96 resizable\n"
            "  Text \"VarnoNTFS\" font=title weight=bold\n"
            "  Text \"버전 1.2.3 (45)\" font=caption style=secondary\n"
            "  Text \"Windows 디스크를 Mac에서 읽고 쓰기\" font=callout padding=top:12\n"
            "  Text \"Varno Software\" weight=semibold padding=top:12\n"
            "  Grid alignment=leading column-spacing=10 row-spacing=5 font=callout padding=top:12\n"
            "    GridRow\n"
            "      Text \"홈페이지\" style=secondary column-alignment=trailing\n"
            "      Link \"www.varnontfs.com\" url=https://www.varnontfs.com\n"
            "    GridRow\n"
            "      Text \"문의\" style=secondary\n"
            "      Link \"support@varnontfs.com\" url=mailto:support@varnontfs.com\n"
            "  Text \"© 2026 Varno Software. All rights reserved.\" font=caption2 style=tertiary padding=top:16\n");
  // The title, id and resizing rule belong to the window and not to its view, so they are looked
  // up in the desktop's outline. Content-size goes with the view's fixed-size: the window takes
  // its size from the content.
  EXPECT_NE(desktop->outline().find("Window \"VarnoNTFS에 관하여\" id=about resizability=content-size\n"),
            std::string::npos);
}

}  // namespace
}  // namespace varno::testing
