// The About window: the application's icon, name and version, what it does,
// its maker, web page, support address and notice line.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "appkit/application.h"
#include "ui/element.h"
#include "ui/scene.h"

namespace varno {

// The bundle's version keys.
inline constexpr const char* kShortVersionKey = "CFBundleShortVersionString";
inline constexpr const char* kBundleVersionKey = "CFBundleVersion";

struct AboutView {
  const nlohmann::json& infoDictionary;  // the application bundle's

  // "버전 <short version> (<build>)"; a missing key, or a value that is not a
  // string, leaves its place empty.
  std::string versionText() const;
  ui::Element body() const;
};

// The menu window's entry to the About window: opens it, then brings the
// application to the front so the window is not hidden behind others.
struct AboutButton {
  ui::Environment environment;
  appkit::NSApplication& application;

  ui::Element body() const;
};

}  // namespace varno
