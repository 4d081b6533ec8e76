#include "loginitem/sm_app_service.h"

#include <cstdlib>
#include <system_error>

#include "foundation/files.h"

namespace loginitem {

namespace {

namespace fs = std::filesystem;

// An Exec argument, quoted as desktop entries require when it holds
// characters the launcher would otherwise interpret.
std::string execArgument(const std::string& argument) {
  std::string escaped;
  bool quote = argument.empty();
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      escaped.push_back('\\');
      quote = true;
    } else if (c == ' ' || c == '\t' || c == '\'' || c == '>' || c == '<' || c == '~' || c == '|' || c == '&' ||
               c == ';' || c == '*' || c == '?' || c == '#' || c == '(' || c == ')') {
      quote = true;
    }
    escaped.push_back(c);
    if (c == '%') escaped.push_back('%');
  }
  return quote ? '"' + escaped + '"' : escaped;
}

std::string displayName(const std::string& identifier) {
  size_t dot = identifier.rfind('.');
  return dot == std::string::npos ? identifier : identifier.substr(dot + 1);
}

}  // namespace

SMAppService::SMAppService(fs::path autostartDirectory, std::string identifier, fs::path executable)
    : directory_(std::move(autostartDirectory)), identifier_(std::move(identifier)), executable_(std::move(executable)) {}

SMAppService SMAppService::mainAppService(std::string identifier) {
  fs::path config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
    config = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    config = fs::path(home) / ".config";
  }
  std::error_code error;
  fs::path executable = fs::read_symlink("/proc/self/exe", error);
  return SMAppService(config / "autostart", std::move(identifier), executable);
}

fs::path SMAppService::entryPath() const { return directory_ / (identifier_ + ".desktop"); }

SMAppService::Status SMAppService::status() const {
  auto bytes = foundation::readFile(entryPath());
  if (!bytes) return Status::notRegistered;
  std::string text(bytes->begin(), bytes->end());
  return text.find("\nHidden=true") == std::string::npos ? Status::enabled : Status::notRegistered;
}

foundation::Status SMAppService::registerService() {
  if (directory_.empty() || executable_.empty()) return foundation::failure(foundation::Error::posix(ENOENT));
  if (auto made = foundation::createDirectories(directory_); !made) return made;
  std::string entry = "[Desktop Entry]\nType=Application\nName=" + displayName(identifier_) +
                      "\nExec=" + execArgument(executable_.string()) + "\nX-GNOME-Autostart-enabled=true\n";
  return foundation::writeFileAtomically(entryPath(), {reinterpret_cast<const uint8_t*>(entry.data()), entry.size()});
}

foundation::Status SMAppService::unregisterService() {
  std::error_code error;
  if (!fs::remove(entryPath(), error) && !error) error = std::make_error_code(std::errc::no_such_file_or_directory);
  if (error) return foundation::failure(foundation::Error::fileWrite(error.value()));
  return {};
}

}  // namespace loginitem
