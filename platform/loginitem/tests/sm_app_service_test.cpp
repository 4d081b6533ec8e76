// The login item: its autostart entry, its status, and failing calls.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "foundation/temporary_directory.h"
#include "loginitem/sm_app_service.h"

namespace {

using loginitem::SMAppService;
using Status = SMAppService::Status;

// A file that cannot be opened gives an empty string, so a missing entry shows up as a failed
// comparison in the caller.
std::string contents(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(SMAppService, RegisterWritesTheAutostartEntryAndUnregisterRemovesIt) {
  foundation::TemporaryDirectory dir;
  // The executable's path holds a space, which is why the expected Exec value is quoted. No
  // environment is passed, so that value starts with the program itself and not with env.
  SMAppService service(dir.path() / "autostart", "com.example.VarnoNTFS", "/opt/Varno NTFS/bin/VarnoNTFS");
  EXPECT_EQ(service.status(), Status::notRegistered);
  ASSERT_TRUE(service.registerService());
  EXPECT_EQ(service.status(), Status::enabled);
  EXPECT_EQ(contents(dir.path() / "autostart" / "com.example.VarnoNTFS.desktop"),
            "[Desktop Entry]\nType=Application\nName=VarnoNTFS\n"
            "Exec=\"/opt/Varno NTFS/bin/VarnoNTFS\"\nX-GNOME-Autostart-enabled=true\n");
  ASSERT_TRUE(service.unregisterService());
  EXPECT_EQ(service.status(), Status::notRegistered);
  EXPECT_FALSE(service.unregisterService());  // nothing to remove
}

TEST(SMAppService, AHiddenEntryIsNotEnabled) {
  foundation::TemporaryDirectory dir;
  SMAppService service(dir.path(), "app", "/bin/app");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before status() looks at it.
  std::ofstream(service.entryPath()) << "[Desktop Entry]\nExec=/bin/app\nHidden=true\n";
  EXPECT_EQ(service.status(), Status::notRegistered);
}

TEST(SMAppService, RegisterFailsWhenTheEntryCannotBeWritten) {
  foundation::TemporaryDirectory dir;
  // A regular file takes the directory's name, so the entry cannot be created below it, whatever
  // rights the test runs with.
  std::ofstream(dir.path() / "autostart") << "a file where the directory should be";
  SMAppService service(dir.path() / "autostart", "app", "/bin/app");
  EXPECT_FALSE(service.registerService());
  EXPECT_EQ(service.status(), Status::notRegistered);
}

TEST(SMAppService, MainAppServiceUsesTheConfigDirectoryAndThisExecutable) {
  foundation::TemporaryDirectory dir;
  setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  auto service = SMAppService::mainAppService("app.id");
  // Unset before entryPath() is asked: the directory has to be settled when the service is made,
  // not looked up again later.
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(service.entryPath(), dir.path() / "autostart" / "app.id.desktop");
  ASSERT_TRUE(service.registerService());
  // The full path depends on the build directory, so the check is for the test binary's own file
  // name; renaming the test target means changing this string.
  EXPECT_NE(contents(service.entryPath()).find("loginitem_sm_app_service_test"), std::string::npos);
}

// The entry starts the executable with the environment it was registered
// with, written so that the session's launcher (GLib's, through gio) hands
// every value over unchanged, spaces, quotes, '$', '\\' and '%' included.
TEST(SMAppService, TheEntryCarriesTheEnvironmentTheLauncherHandsOver) {
  if (std::system("command -v gio >/dev/null 2>&1") != 0) GTEST_SKIP() << "no gio to launch the entry";
  foundation::TemporaryDirectory dir;
  const auto script = dir.path() / "show env.sh";
  const auto out = dir.path() / "out.txt";
  // Sorting makes the output independent of the order in which the variables are set.
  std::ofstream(script) << "#!/bin/sh\nenv | grep '^VARNO_' | sort > '" << out.string() << "'\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  SMAppService service(dir.path() / "autostart", "app", script,
                       {{"VARNO_FS_MODULES", "/var/lib/varno ntfs/modules"},
                        {"VARNO_MOUNT_COMMAND", R"(host "{device}" $HOME \x 100%)"},
                        {"VARNO_UI_PORT", "8080"}});
  ASSERT_TRUE(service.registerService());
  const std::string entry = contents(service.entryPath());
  EXPECT_NE(entry.find("\nExec=env "), std::string::npos) << entry;
  ASSERT_EQ(std::system(("gio launch '" + service.entryPath().string() + "'").c_str()), 0) << entry;
  // The script may still be running when gio returns, so this polls for its output, up to 300
  // times 20 ms, about 6 seconds.
  for (int i = 0; i < 300 && !std::filesystem::exists(out); ++i) usleep(20000);
  // The shell creates the file when it opens the redirection, before sort has written to it; the
  // extra 50 ms leaves time for the contents.
  usleep(50000);
  EXPECT_EQ(contents(out),
            "VARNO_FS_MODULES=/var/lib/varno ntfs/modules\n"
            "VARNO_MOUNT_COMMAND=host \"{device}\" $HOME \\x 100%\n"
            "VARNO_UI_PORT=8080\n")
      << entry;
}

TEST(SMAppService, MainAppServiceTakesTheVarnoVariablesOfThisProcess) {
  foundation::TemporaryDirectory dir;
  setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  setenv("VARNO_TEST_SETTING", "a b", 1);
  auto service = SMAppService::mainAppService("app.id");
  // Gone before registerService() runs, so the entry can hold it only if mainAppService() captured
  // it.
  unsetenv("VARNO_TEST_SETTING");
  unsetenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(service.registerService());
  const std::string entry = contents(service.entryPath());
  EXPECT_NE(entry.find("Exec=env "), std::string::npos) << entry;
  EXPECT_NE(entry.find("\"VARNO_TEST_SETTING=a b\""), std::string::npos) << entry;
  // This variable was also set during the capture; its absence shows that the prefix decides what
  // is taken.
  EXPECT_EQ(entry.find("XDG_CONFIG_HOME"), std::string::npos) << entry;
}

}  // namespace
