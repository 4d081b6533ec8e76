// The installed-modules registry: entries in file-name order, and the ways
// asking it fails.
#include <gtest/gtest.h>

#include <fstream>

#include "foundation/temporary_directory.h"
#include "fsregistry/fs_client.h"

namespace {

using fsregistry::FSClient;
using fsregistry::FSModuleIdentity;

// Relies on the completion running before fetchInstalledExtensions returns: it captures by
// reference, and the optional is read right after.
foundation::Result<std::vector<FSModuleIdentity>> ask(FSClient& client) {
  std::optional<foundation::Result<std::vector<FSModuleIdentity>>> answer;
  client.fetchInstalledExtensions([&](auto result) { answer = std::move(result); });
  EXPECT_TRUE(answer.has_value());
  return *answer;
}

TEST(FSClient, ListsInstalledModulesInEntryOrder) {
  foundation::TemporaryDirectory dir;
  FSClient client(dir.path() / "modules");
  EXPECT_EQ(ask(client), std::vector<FSModuleIdentity>{});  // no registry yet: nothing installed

  FSModuleIdentity b{"b.fsmodule", "/Applications/B.app/Contents/Extensions/B.appex", true};
  // Paths compare as written, so the /opt/../opt spelling shows that an entry keeps its path
  // without normalising it.
  FSModuleIdentity a{"a.fsmodule", "/opt/../opt/A.app/x", false};
  // b goes in before a, so the expected order a, b cannot come from the order of installation.
  ASSERT_TRUE(client.install(b));
  ASSERT_TRUE(client.install(a));
  EXPECT_EQ(ask(client), (std::vector<FSModuleIdentity>{a, b}));

  a.isEnabled = true;
  ASSERT_TRUE(client.install(a));  // replaces the entry
  ASSERT_TRUE(client.uninstall("b.fsmodule"));
  EXPECT_EQ(ask(client), (std::vector<FSModuleIdentity>{a}));
  // The entry is already gone, and removing a missing entry is a failure.
  EXPECT_FALSE(client.uninstall("b.fsmodule"));
}

TEST(FSClient, AskingFailsForAnUnreadableRegistryOrEntry) {
  foundation::TemporaryDirectory dir;
  std::ofstream(dir.path() / "file") << "not a directory";
  FSClient notADirectory(dir.path() / "file");
  EXPECT_FALSE(ask(notADirectory));

  FSClient client(dir.path() / "modules");
  // Creates the modules directory and leaves a valid entry beside x.json, so that one bad entry is
  // seen to fail the whole answer.
  ASSERT_TRUE(client.install({"a.fsmodule", "/a", true}));
  struct Case {
    const char* text;
    bool fails;
  } cases[] = {
      {R"({"bundleIdentifier":"x","path":"/x","enabled":true})", false},
      {R"({"bundleIdentifier":"x","path":"/x","enabled":true,"other":1})", false},
      {R"({"bundleIdentifier":"x","path":"/x","enabled":"yes"})", true},
      {R"({"bundleIdentifier":"x","enabled":true})", true},
      {R"([1,2])", true},
      {R"({"bundleIdentifier":)", true},
  };
  for (const auto& c : cases) {
    // Each case overwrites x.json. The temporary stream closes at the end of the statement, so the
    // text is in the file before the question.
    std::ofstream(dir.path() / "modules" / "x.json") << c.text;
    auto answer = ask(client);
    EXPECT_EQ(!answer, c.fails) << c.text;
    if (!answer) {
      EXPECT_NE(answer.error().localizedDescription().find("x.json"), std::string::npos);
    }
  }
}

}  // namespace
