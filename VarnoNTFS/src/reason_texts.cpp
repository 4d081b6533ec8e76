/*
 * Turns a read-only reason into two Korean texts: why the volume cannot be written, and what the
 * user can do about it. Both functions first fold a missing reason into notAllowed, so none gives
 * kNotAllowedText and no hint. Their switches list the reasons without a default label, which lets
 * a compiler warn when a new one is not handled.
 */
#include "reason_texts.h"

#include <string_view>

namespace varno {

namespace {

using shared::ReadOnlyReason;

constexpr std::string_view kNotAllowedText = "쓰기를 켜지 않았습니다.";
constexpr std::string_view kDeviceReadOnlyText = "장치가 쓰기를 받지 않습니다.";
constexpr std::string_view kWindowsLogInUseText = "Windows에서 '안전하게 제거'하지 않고 뽑은 디스크입니다.";
constexpr std::string_view kWindowsHibernatedText = "Windows가 최대 절전이나 빠른 시작으로 꺼진 디스크입니다.";
constexpr std::string_view kMarkedDirtyText = "Windows가 검사가 필요하다고 표시한 디스크입니다.";
constexpr std::string_view kNeedsRepairText = "쓰는 도중에 뽑혀 정리가 필요합니다.";
constexpr std::string_view kUnsupportedText = "이 드라이버가 쓸 수 없는 형식의 볼륨입니다.";
constexpr std::string_view kOtherText = "안전하게 쓸 수 있는 상태가 아닙니다.";

constexpr std::string_view kWindowsLogInUseHint =
    "Windows PC에 연결해 '하드웨어 안전하게 제거'로 꺼낸 뒤 다시 꽂으면 쓸 수 있습니다.";
// With fast startup on, shutting Windows down hibernates its kernel while a restart does not,
// hence the advice to restart.
constexpr std::string_view kWindowsHibernatedHint =
    "Windows를 '다시 시작'으로 완전히 끈 뒤(빠른 시작 끄기) 다시 연결하면 쓸 수 있습니다.";
constexpr std::string_view kMarkedDirtyHint =
    "Windows PC에 연결해 디스크 검사(chkdsk)를 마친 뒤 다시 꽂으면 쓸 수 있습니다.";
// Quotes the label of the row's repair button, kRequestRepair in view_texts.h; the two must change
// together.
constexpr std::string_view kNeedsRepairHint =
    "'정리하기'를 누르면 끊긴 쓰기의 흔적을 고친 뒤 다시 쓸 수 있습니다. 읽기는 지금도 됩니다.";
constexpr std::string_view kReadingStillWorksHint = "읽기는 그대로 할 수 있습니다.";

}  // namespace

std::string reasonText(std::optional<ReadOnlyReason> reason) {
  switch (reason.value_or(ReadOnlyReason::notAllowed)) {
    case ReadOnlyReason::notAllowed: return std::string(kNotAllowedText);
    case ReadOnlyReason::deviceReadOnly: return std::string(kDeviceReadOnlyText);
    case ReadOnlyReason::windowsLogInUse: return std::string(kWindowsLogInUseText);
    case ReadOnlyReason::windowsHibernated: return std::string(kWindowsHibernatedText);
    case ReadOnlyReason::markedDirty: return std::string(kMarkedDirtyText);
    case ReadOnlyReason::needsRepair: return std::string(kNeedsRepairText);
    case ReadOnlyReason::unsupported: return std::string(kUnsupportedText);
    case ReadOnlyReason::other: return std::string(kOtherText);
  }
  // Reached only by a value that names no listed reason, such as one cast from a number; it reads
  // like other.
  return std::string(kOtherText);
}

std::optional<std::string> reasonHint(std::optional<ReadOnlyReason> reason) {
  switch (reason.value_or(ReadOnlyReason::notAllowed)) {
    case ReadOnlyReason::notAllowed:
    case ReadOnlyReason::deviceReadOnly: return std::nullopt;
    case ReadOnlyReason::windowsLogInUse: return std::string(kWindowsLogInUseHint);
    case ReadOnlyReason::windowsHibernated: return std::string(kWindowsHibernatedHint);
    case ReadOnlyReason::markedDirty: return std::string(kMarkedDirtyHint);
    case ReadOnlyReason::needsRepair: return std::string(kNeedsRepairHint);
    // No step is offered for these two, so the hint only says that reading goes on.
    case ReadOnlyReason::unsupported:
    case ReadOnlyReason::other: return std::string(kReadingStillWorksHint);
  }
  return std::string(kReadingStillWorksHint);
}

}  // namespace varno
