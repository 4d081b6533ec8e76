// The Korean texts of the menu-bar item's windows. Texts with "%@" are
// filled in with interpolate().
#pragma once

#include <string_view>

namespace varno {

inline constexpr std::string_view kAppName = "VarnoNTFS";  // shown as written

// The menu window.
inline constexpr std::string_view kNoVolumes = "연결된 NTFS 디스크가 없습니다.";
inline constexpr std::string_view kWriteAllToggle = "모든 NTFS 디스크를 항상 쓰기로 연결";
inline constexpr std::string_view kLaunchAtLoginToggle = "로그인할 때 실행";
inline constexpr std::string_view kOpenExtensionSettings = "확장 프로그램 설정 열기";
inline constexpr std::string_view kQuit = "종료";

// A volume's row.
inline constexpr std::string_view kSizeText = "%@ 남음 / %@";
inline constexpr std::string_view kEject = "꺼내기";
inline constexpr std::string_view kGrantWritesOnce = "이번만 쓰기 켜기";
inline constexpr std::string_view kRequestRepair = "정리하기";
inline constexpr std::string_view kRepairRunning = "정리하는 중입니다. 파일이 많으면 몇 분 걸립니다.";
inline constexpr std::string_view kRepairSucceeded = "정리를 마쳤습니다. 다시 연결하는 중입니다.";
inline constexpr std::string_view kRepairFailed =
    "이 디스크는 여기서 정리할 수 없습니다. Windows PC에서 디스크 검사(chkdsk)를 해 주세요.";
inline constexpr std::string_view kReadWrite = "읽기/쓰기";
inline constexpr std::string_view kAlwaysWriteToggle = "이 디스크는 항상 쓰기로 연결";
inline constexpr std::string_view kSystemDriverRow = "macOS의 내장 드라이버가 읽기 전용으로 연결했습니다.";
// A mount whose server ended: nothing can be read; ejecting clears it.
inline constexpr std::string_view kDisconnectedRow = "연결이 끊긴 디스크입니다. 꺼내기 버튼을 눌러 정리하세요.";

// The page once the application has quit.
inline constexpr std::string_view kQuitMessage = "VarnoNTFS를 종료했습니다.";

// The warning box about the module's registration.
inline constexpr std::string_view kExtensionOffTitle = "VarnoNTFS 확장 프로그램이 꺼져 있습니다.";
inline constexpr std::string_view kExtensionOffText =
    "시스템 설정 › 일반 › 로그인 항목 및 확장 프로그램 › 확장 프로그램 › 유형별 › File System Extensions에서 "
    "VarnoNTFS를 켜세요. 켜기 전에 꽂은 디스크는 다시 꽂아야 합니다.";
inline constexpr std::string_view kExtensionMissingTitle = "VarnoNTFS 확장 프로그램을 찾을 수 없습니다.";
inline constexpr std::string_view kExtensionMissingText = "이 앱을 응용 프로그램 폴더로 옮긴 뒤 다시 실행하세요.";
inline constexpr std::string_view kExtensionElsewhereTitle =
    "VarnoNTFS 확장 프로그램이 다른 위치의 사본으로 등록되어 있습니다.";
inline constexpr std::string_view kExtensionElsewhereText =
    "이 앱을 응용 프로그램 폴더에서 다시 실행하세요. 등록된 위치: %@";

// The About window.
inline constexpr std::string_view kAboutTitle = "VarnoNTFS에 관하여";  // the window's title and its button
inline constexpr std::string_view kAboutWindowID = "about";
inline constexpr std::string_view kVersionText = "버전 %@ (%@)";
inline constexpr std::string_view kTagline = "Windows 디스크를 Mac에서 읽고 쓰기";
inline constexpr std::string_view kHomePage = "홈페이지";
inline constexpr std::string_view kContact = "문의";

}  // namespace varno
