// System Settings' pane of login items and extensions, at its extensions
// section, as the platform opens it for its URL: the file-system modules the
// registry holds, each with a switch that turns it on or off, where it is
// installed and where its registration is kept.
#pragma once

#include <cstdint>
#include <string_view>

#include "fsregistry/fs_client.h"
#include "ui/observable.h"
#include "ui/scene.h"

namespace fsregistry {

// The platform's URL of the pane.
inline constexpr std::string_view kExtensionsPaneURL = "x-apple.systempreferences:com.apple.LoginItems-Settings.extension";
inline constexpr std::string_view kExtensionsPaneWindowID = "system-settings";
inline constexpr std::string_view kExtensionsPaneTitle = "로그인 항목 및 확장 프로그램";
inline constexpr std::string_view kFileSystemExtensions = "File System Extensions";
inline constexpr std::string_view kRegistryPlace = "등록 정보가 있는 곳: %@";
inline constexpr std::string_view kModulePlace = "설치된 곳: %@";
inline constexpr std::string_view kNoModules = "설치된 파일 시스템 확장 프로그램이 없습니다.";
inline constexpr std::string_view kRegistryUnreadable = "등록 정보를 읽지 못했습니다: %@";

class ExtensionsPane : public ui::Observable {
 public:
  explicit ExtensionsPane(FSClient& registry);

  ui::Window window();

 private:
  ui::Element body();
  void setEnabled(const FSModuleIdentity& module, bool enabled);

  FSClient& registry_;
  ui::Property<uint64_t> changes_{*this, "changes"};  // moves on with each switch
  std::string lastFailure_;
};

}  // namespace fsregistry
