/*
 * Starts the application at login by means of a desktop entry in the user's autostart directory.
 * mainAppService collects the directory, the running executable and the VARNO_ variables;
 * registerService writes them into one entry file, and unregisterService deletes it. The service
 * keeps no registered flag: status reads the file each time, so a change made by another program
 * shows. The variables are those present when mainAppService ran, not when the entry is written.
 */
#include "loginitem/sm_app_service.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "foundation/files.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace loginitem {

namespace {

namespace fs = std::filesystem;

// The application's own settings are the variables named so.
constexpr std::string_view kOwnPrefix = "VARNO_";

// An Exec argument as it is written in the entry. Desktop entries quote an
// argument that holds a reserved character in double quotes, inside which
// '"', '`', '$' and '\\' take a backslash; the value as a whole is a string,
// whose own escaping doubles every backslash; '%' is doubled as it would
// start a field code.
std::string execArgument(const std::string& argument) {
  std::string quoted;
  // An empty argument needs the quotes, or it would vanish from the command line.
  bool quote = argument.empty();
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      quoted.push_back('\\');
      quote = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\'' || c == '>' || c == '<' || c == '~' || c == '|' ||
               c == '&' || c == ';' || c == '*' || c == '?' || c == '#' || c == '(' || c == ')') {
      quote = true;
    }
    quoted.push_back(c);
  }
  if (quote) quoted = '"' + quoted + '"';
  // The second pass runs over the quoted text, so a backslash added above is doubled too: x y$1
  // becomes "x y\$1" and is written as "x y\\$1". Swapping the passes would leave that backslash
  // single.
  std::string written;
  for (char c : quoted) {
    if (c == '\\') written += "\\\\";
    else if (c == '\n') written += "\\n";
    else if (c == '%') written += "%%";
    else written.push_back(c);
  }
  return written;
}

std::string displayName(const std::string& identifier) {
  size_t dot = identifier.rfind('.');
  // The part after the last dot, or the whole identifier when it has none: com.example.App gives
  // App.
  return dot == std::string::npos ? identifier : identifier.substr(dot + 1);
}

}  // namespace

SMAppService::SMAppService(fs::path autostartDirectory, std::string identifier, fs::path executable,
                           Environment environment)
    : directory_(std::move(autostartDirectory)),
      identifier_(std::move(identifier)),
      executable_(std::move(executable)),
      environment_(std::move(environment)) {}

SMAppService::Environment environmentWithPrefix(std::string_view prefix) {
  SMAppService::Environment found;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view variable(*entry);
    // Splits at the first equals sign, so A=b=c gives the name A and the value b=c. An entry
    // without one is skipped.
    size_t equals = variable.find('=');
    if (equals == std::string_view::npos || !variable.starts_with(prefix)) continue;
    found.emplace_back(std::string(variable.substr(0, equals)), std::string(variable.substr(equals + 1)));
  }
  // Sorted so that the same variables give the same entry text, whatever their order in the
  // environment.
  std::sort(found.begin(), found.end());
  return found;
}

SMAppService SMAppService::mainAppService(std::string identifier) {
  fs::path config;
  // A relative XDG_CONFIG_HOME is ignored, as the base directory specification asks, and HOME is
  // tried instead.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
    config = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    config = fs::path(home) / ".config";
  }
  std::error_code error;
  // On failure the path is empty, which registerService later refuses with ENOENT.
  fs::path executable = fs::read_symlink("/proc/self/exe", error);
  return SMAppService(config / "autostart", std::move(identifier), executable, environmentWithPrefix(kOwnPrefix));
}

fs::path SMAppService::entryPath() const { return directory_ / (identifier_ + ".desktop"); }

SMAppService::Status SMAppService::status() const {
  auto bytes = foundation::readFile(entryPath());
  // Any failure to read counts as not registered, not just a missing file.
  if (!bytes) return Status::notRegistered;
  std::string text(bytes->begin(), bytes->end());
  // Hidden=true is how a desktop entry is marked as deleted while its file stays. The leading
  // newline makes the match start at a line's beginning.
  return text.find("\nHidden=true") == std::string::npos ? Status::enabled : Status::notRegistered;
}

foundation::Status SMAppService::registerService() {
  if (directory_.empty() || executable_.empty()) return foundation::failure(foundation::Error::posix(ENOENT));
  if (auto made = foundation::createDirectories(directory_); !made) return made;
  // The session's launcher starts it with its own environment: the
  // application's settings travel through env(1).
  std::string exec;
  // With the variable VARNO_X=1 and the executable /opt/app the line becomes Exec=env VARNO_X=1
  // /opt/app; with no variables env is left out. Name and value are escaped as one argument, so a
  // space in the value does not split it.
  if (!environment_.empty()) {
    exec = "env";
    for (const auto& [name, value] : environment_) exec += " " + execArgument(name + "=" + value);
    exec += " ";
  }
  exec += execArgument(executable_.string());
  std::string entry = "[Desktop Entry]\nType=Application\nName=" + displayName(identifier_) + "\nExec=" + exec +
                      "\nX-GNOME-Autostart-enabled=true\n";
  return foundation::writeFileAtomically(entryPath(), {reinterpret_cast<const uint8_t*>(entry.data()), entry.size()});
}

foundation::Status SMAppService::unregisterService() {
  std::error_code error;
  // A missing entry is reported as an error, although remove itself does not count it as one.
  if (!fs::remove(entryPath(), error) && !error) error = std::make_error_code(std::errc::no_such_file_or_directory);
  if (error) return foundation::failure(foundation::Error::fileWrite(error.value()));
  return {};
}

}  // namespace loginitem
