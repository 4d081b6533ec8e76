// The framework's user interface: once a check the user started has
// finished, a window says what it found: a newer version with what it
// brings, that the running version is the latest, or that the feed could not
// be read. "확인" (or the window's close button) dismisses it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ui/observable.h"
#include "ui/scene.h"
#include "updates/software_updater.h"

namespace updates {

inline constexpr std::string_view kUpdateWindowID = "software-update";
inline constexpr std::string_view kUpdateWindowTitle = "소프트웨어 업데이트";
inline constexpr std::string_view kUpdateAvailableTitle = "%@의 새 버전이 있습니다.";
inline constexpr std::string_view kUpdateAvailableText = "%@ %@을(를) 사용할 수 있습니다. 지금 쓰는 버전은 %@입니다.";
inline constexpr std::string_view kReleaseNotesTitle = "이 버전의 새로운 점";
inline constexpr std::string_view kUpToDateTitle = "최신 버전을 쓰고 있습니다.";
inline constexpr std::string_view kUpToDateText = "%@ %@이(가) 지금 나와 있는 가장 새 버전입니다.";
inline constexpr std::string_view kCheckFailedTitle = "업데이트를 확인하지 못했습니다.";
inline constexpr std::string_view kCheckFailedText = "업데이트 정보를 읽을 수 없습니다. 나중에 다시 확인해 주세요.";
inline constexpr std::string_view kDismissTitle = "확인";

class StandardUserDriver : public ui::Observable {
 public:
  // Takes the updater's finished-check observer; must end before it.
  explicit StandardUserDriver(SoftwareUpdater& updater);
  ~StandardUserDriver() override;

  // The window to add to the screen; drawn from the last finished check.
  ui::Window window();
  // How the driver shows (true) and closes (false) its window.
  void setPresenter(std::function<void(bool shown)> present) { present_ = std::move(present); }

  ui::Property<std::optional<UpdateCheck>> shown{*this, "shown"};

 private:
  ui::Element body();

  SoftwareUpdater& updater_;
  std::function<void(bool)> present_;
};

}  // namespace updates
