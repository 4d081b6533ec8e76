// Whether the file-system module is usable: how the platform has it
// registered.
#pragma once

#include <string>

namespace varno {

class ExtensionState {
 public:
  enum class Kind {
    unknown,    // not asked yet, or asking failed
    enabled,    // installed from this application's bundle and switched on
    disabled,   // installed from this application's bundle and switched off
    missing,    // no installed module has the module's identifier
    elsewhere,  // installed from outside this application's bundle, at path()
  };

  static ExtensionState unknown() { return ExtensionState(Kind::unknown); }
  static ExtensionState enabled() { return ExtensionState(Kind::enabled); }
  static ExtensionState disabled() { return ExtensionState(Kind::disabled); }
  static ExtensionState missing() { return ExtensionState(Kind::missing); }
  static ExtensionState elsewhere(std::string path) { return ExtensionState(Kind::elsewhere, std::move(path)); }

  Kind kind() const { return kind_; }
  // The other copy's location; empty but for elsewhere.
  const std::string& path() const { return path_; }

  // For the log: the case name; elsewhere("<path>") for elsewhere.
  std::string text() const;

  friend bool operator==(const ExtensionState&, const ExtensionState&) = default;

 private:
  explicit ExtensionState(Kind kind, std::string path = {}) : kind_(kind), path_(std::move(path)) {}

  Kind kind_;
  std::string path_;
};

}  // namespace varno
