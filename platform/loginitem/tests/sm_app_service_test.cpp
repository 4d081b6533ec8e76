// The login item: its autostart entry, its status, and failing calls.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "foundation/temporary_directory.h"
#include "loginitem/sm_app_service.h"

namespace {

using loginitem::SMAppService;
using Status = SMAppService::Status;

std::string contents(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(SMAppService, RegisterWritesTheAutostartEntryAndUnregisterRemovesIt) {
  foundation::TemporaryDirectory dir;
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
  std::ofstream(service.entryPath()) << "[Desktop Entry]\nExec=/bin/app\nHidden=true\n";
  EXPECT_EQ(service.status(), Status::notRegistered);
}

TEST(SMAppService, RegisterFailsWhenTheEntryCannotBeWritten) {
  foundation::TemporaryDirectory dir;
  std::ofstream(dir.path() / "autostart") << "a file where the directory should be";
  SMAppService service(dir.path() / "autostart", "app", "/bin/app");
  EXPECT_FALSE(service.registerService());
  EXPECT_EQ(service.status(), Status::notRegistered);
}

TEST(SMAppService, MainAppServiceUsesTheConfigDirectoryAndThisExecutable) {
  foundation::TemporaryDirectory dir;
  setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  auto service = SMAppService::mainAppService("app.id");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(service.entryPath(), dir.path() / "autostart" / "app.id.desktop");
  ASSERT_TRUE(service.registerService());
  EXPECT_NE(contents(service.entryPath()).find("loginitem_sm_app_service_test"), std::string::npos);
}

}  // namespace
