// The module's registration state from the installed-modules list, the
// warning it raises, its log lines, and answers that arrive out of order.
#include <gtest/gtest.h>

#include "app_logger.h"
#include "monitor_fixture.h"

namespace varno::testing {
namespace {

using Kind = ExtensionState::Kind;

// Builds one registry entry as JSON by plain joining, without escaping: identifiers and paths
// given here must hold no quotes or backslashes.
std::string entryText(const std::string& identifier, const std::string& path, bool enabled) {
  return R"({"bundleIdentifier":")" + identifier + R"(","path":")" + path + R"(","enabled":)" +
         (enabled ? "true" : "false") + "}";
}

TEST(ExtensionState, TextsAndEquality) {
  EXPECT_EQ(ExtensionState::unknown().text(), "unknown");
  EXPECT_EQ(ExtensionState::enabled().text(), "enabled");
  EXPECT_EQ(ExtensionState::disabled().text(), "disabled");
  EXPECT_EQ(ExtensionState::missing().text(), "missing");
  // The path is part of the state: it is quoted in the text and, as the lines below check, takes
  // part in the comparison.
  EXPECT_EQ(ExtensionState::elsewhere("/Users/me/Downloads/VarnoNTFS.app/x").text(),
            "elsewhere(\"/Users/me/Downloads/VarnoNTFS.app/x\")");
  EXPECT_EQ(ExtensionState::elsewhere("/a"), ExtensionState::elsewhere("/a"));
  EXPECT_NE(ExtensionState::elsewhere("/a"), ExtensionState::elsewhere("/b"));
  EXPECT_NE(ExtensionState::missing(), ExtensionState::unknown());
}

TEST(ModuleIdentifier, IsTheApplicationIdentifierWithFsmodule) {
  EXPECT_EQ(moduleIdentifier(), std::string(shared::kApplicationIdentifier) + ".fsmodule");
}

class ExtensionCheck : public MonitorFixture {};

TEST_F(ExtensionCheck, StateFromTheInstalledModules) {
  const std::string id = moduleIdentifier();
  // The same identifier in capitals, for the case that expects identifiers to be matched exactly.
  std::string upper = id;
  for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  struct Module {
    std::string entry;  // registry file name order decides list order
    std::string identifier;
    std::string path;
    bool enabled;
  };
  // Each case gives the registry's contents and the state they lead to.
  // "/Applications/Other.app/../VarnoNTFS.app/./Contents/..." counts as inside the bundle once the
  // dots are resolved, while "VarnoNTFS.app2" shares only the leading text and does not. Location
  // outweighs the flag: a disabled copy in another place is elsewhere, not disabled.
  struct Case {
    const char* what;
    std::vector<Module> modules;
    ExtensionState state;
  } cases[] = {
      {"nothing installed", {}, ExtensionState::missing()},
      {"only other modules", {{"a", "com.other.fsmodule", kModulePath, true}}, ExtensionState::missing()},
      {"identifier in other case", {{"a", upper, kModulePath, true}}, ExtensionState::missing()},
      {"ours, on", {{"a", id, kModulePath, true}}, ExtensionState::enabled()},
      {"ours, off", {{"a", id, kModulePath, false}}, ExtensionState::disabled()},
      {"inside after standardizing",
       {{"a", id, "/Applications/Other.app/../VarnoNTFS.app/./Contents/Extensions/X.appex", true}},
       ExtensionState::enabled()},
      {"another copy",
       {{"a", id, "/Users/me/Downloads/VarnoNTFS.app/Contents/Extensions/X.appex", true}},
       ExtensionState::elsewhere("/Users/me/Downloads/VarnoNTFS.app/Contents/Extensions/X.appex")},
      {"a bundle whose name only starts the same",
       {{"a", id, "/Applications/VarnoNTFS.app2/Contents/X.appex", true}},
       ExtensionState::elsewhere("/Applications/VarnoNTFS.app2/Contents/X.appex")},
      {"the path as registered, not standardized",
       {{"a", id, "/Volumes/../Users/x/./VarnoNTFS.app/X.appex", false}},
       ExtensionState::elsewhere("/Volumes/../Users/x/./VarnoNTFS.app/X.appex")},
      {"the bundle itself is no module inside it", {{"a", id, kBundle, true}},
       ExtensionState::elsewhere(kBundle.string())},
      {"the first listed decides",
       {{"a", id, "/elsewhere/X.appex", true}, {"b", id, kModulePath, true}},
       ExtensionState::elsewhere("/elsewhere/X.appex")},
  };
  for (const auto& c : cases) {
    // Emptied for each case, so that no entry of the case before is still listed.
    std::filesystem::remove_all(modules.registry());
    std::filesystem::create_directories(modules.registry());
    for (const auto& m : c.modules) {
      std::ofstream(modules.registry() / (m.entry + ".json"))
          << entryText(m.identifier, m.path, m.enabled);
    }
    // The monitor is started once, in the first case, and serves all the later ones.
    if (!monitor) start();
    // Several neighbouring cases expect the same state, the first three all missing. Without this
    // reset, a check that stored nothing would pass on the state left by the case before.
    monitor->extensionState.set(ExtensionState::unknown());
    monitor->checkExtension();
    // The answer comes as a task on the main loop, so the state is still unknown until the loop
    // has run.
    loop->runPending();
    EXPECT_EQ(monitor->extensionState.get(), c.state) << c.what;
  }
}

TEST_F(ExtensionCheck, NeedsAttentionByStateAndMountedVolumes) {
  // An unknown state warns only when some volume is not ours: {true, true} stays quiet, {true,
  // false} warns. An enabled module never warns here, even with a system driver's volume, and the
  // other states warn whatever is mounted.
  struct Case {
    ExtensionState state;
    std::vector<bool> mounted;  // ours?
    bool attention;
  } cases[] = {
      {ExtensionState::unknown(), {}, false},
      {ExtensionState::unknown(), {true, true}, false},
      {ExtensionState::unknown(), {true, false}, true},
      {ExtensionState::enabled(), {false}, false},
      {ExtensionState::enabled(), {}, false},
      {ExtensionState::disabled(), {}, true},
      {ExtensionState::missing(), {true}, true},
      {ExtensionState::elsewhere("/x"), {}, true},
  };
  start();
  for (const auto& c : cases) {
    std::vector<MountedVolume> volumes;
    // The size before the push numbers the mount points: /m0, /m1 and so on.
    for (bool ours : c.mounted) volumes.push_back(MountedVolume{.url = "/m" + std::to_string(volumes.size()), .ours = ours});
    // Volumes and state are set by hand and the loop is not run in between, so no rescan or late
    // answer can replace them before the check.
    monitor->volumes.set(volumes);
    monitor->extensionState.set(c.state);
    EXPECT_EQ(monitor->needsAttention(), c.attention) << c.state.text() << " with " << c.mounted.size();
  }
}

TEST_F(ExtensionCheck, LogsEachChangeOnceAndAFailedQueryAsUnknown) {
  start();  // nothing installed
  installModule(kModulePath, false);
  // Both questions are asked before the loop runs. The first answer changes the state to disabled
  // and is logged; the second finds it unchanged and adds no line.
  monitor->checkExtension();
  monitor->checkExtension();
  loop->runPending();
  installModule(kModulePath, true);
  monitor->checkExtension();
  loop->runPending();
  // Asks again with nothing changed: still one line for enabled.
  monitor->checkExtension();
  loop->runPending();

  std::filesystem::remove_all(modules.registry());
  // A plain file in place of the registry directory makes the query itself fail. That must give
  // unknown, whereas an empty directory is a valid answer and gives missing.
  std::ofstream(modules.registry()) << "not a directory";
  monitor->checkExtension();
  loop->runPending();
  EXPECT_EQ(monitor->extensionState.get(), ExtensionState::unknown());

  std::vector<std::pair<oslog::Level, std::string>> app;
  for (const auto& entry : logs.entries()) {
    // Other categories may log during the run; only the application's own lines are counted.
    if (entry.category != "app") continue;
    EXPECT_EQ(entry.subsystem, shared::kApplicationIdentifier);
    app.emplace_back(entry.level, entry.message);
  }
  // Stops the test here on a wrong count, since the lines below index into the list. The five are
  // missing, disabled and enabled, then two for the failed query: the error and the change to
  // unknown.
  ASSERT_EQ(app.size(), 5u);
  EXPECT_EQ(app[0], (std::pair{oslog::Level::info, std::string("extension state: missing")}));
  EXPECT_EQ(app[1], (std::pair{oslog::Level::info, std::string("extension state: disabled")}));
  EXPECT_EQ(app[2], (std::pair{oslog::Level::info, std::string("extension state: enabled")}));
  EXPECT_EQ(app[3].first, oslog::Level::error);
  // Only the beginning is compared, because the rest is the text of the underlying error.
  EXPECT_TRUE(app[3].second.starts_with("cannot ask FSKit for modules: ")) << app[3].second;
  EXPECT_EQ(app[4], (std::pair{oslog::Level::info, std::string("extension state: unknown")}));
}

// Each answer is compared with the state when it arrives, so the last one to
// arrive decides.
TEST_F(ExtensionCheck, TheLastAnswerToArriveDecides) {
  start();
  // From here on questions are kept in modules.held, in the order asked, until answer() releases
  // one by its index.
  modules.holdAnswers = true;
  monitor->checkExtension();
  monitor->checkExtension();
  loop->runPending();
  ASSERT_EQ(modules.held.size(), 2u);

  // Nothing was installed when the questions were asked. An answer carries the registry as it is
  // when released, so installing just before each one gives the two answers different contents.
  installModule(kModulePath, true);
  modules.answer(1);  // the later question, answered first
  loop->runPending();
  EXPECT_EQ(monitor->extensionState.get(), ExtensionState::enabled());
  installModule(kModulePath, false);
  // The older question is answered last and still replaces enabled with disabled: the order of
  // asking plays no part.
  modules.answer(0);
  loop->runPending();
  EXPECT_EQ(monitor->extensionState.get(), ExtensionState::disabled());
}

TEST_F(ExtensionCheck, AnAnswerAfterTheMonitorIsGoneIsDropped) {
  start();
  modules.holdAnswers = true;
  monitor->checkExtension();
  loop->runPending();
  // Drops the fixture's reference while the question is still held, so the answer below finds no
  // monitor to store its state in.
  monitor.reset();
  installModule(kModulePath, true);
  modules.answer(0);
  loop->runPending();
  // No state is left to compare; the test passes when the late answer runs through without
  // touching the destroyed monitor.
  SUCCEED();
}

}  // namespace
}  // namespace varno::testing
