// Reparse data (the $REPARSE_POINT value) of symbolic links and mount points,
// and the mapping of a Windows link target to a POSIX path.
//
// Layout (little-endian): 0 tag u32; 4 data length u16 (bytes after this
// 8-byte header); 6 reserved; 8 substitute name offset u16 and 10 its length
// in bytes, both within the path buffer; 12/14 print name (not read);
// symbolic links only: 16 flags u32 (bit 0 relative). The path buffer starts
// at 16 for a mount point and at 20 for a symbolic link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace ntfs_core::reparse {

inline constexpr const char* kReparsePoint = "reparse point";
inline constexpr const char* kReparsePointNoTarget = "reparse point has no target";

inline constexpr uint32_t kTagSymlink = 0xA000000C;
inline constexpr uint32_t kTagMountPoint = 0xA0000003;

// A symbolic link or mount point: its substitute name decoded from UTF-16LE
// (unpaired surrogates as U+FFFD) and whether it is relative to the link's
// directory (always false for a mount point).
struct Link {
  std::string target;
  bool relative = false;
  friend bool operator==(const Link&, const Link&) = default;
};

// Any other reparse point; only its tag is read.
struct Other {
  uint32_t tag = 0;
  friend bool operator==(const Other&, const Other&) = default;
};

struct ReparsePoint {
  std::variant<Link, Other> value;

  static Result<ReparsePoint> parse(std::span<const uint8_t> data);

  const Link* link() const { return std::get_if<Link>(&value); }
  // The tag of an Other point; none for a link.
  std::optional<uint32_t> other_tag() const {
    if (auto* o = std::get_if<Other>(&value)) return o->tag;
    return std::nullopt;
  }
};

// The POSIX path for a link target. `depth` is the number of directory levels
// between the link's directory and the volume root; an absolute target's
// drive is taken to be this volume. None when the target has no POSIX form:
// an absolute target without a drive letter (e.g. \??\UNC\server\share), or a
// relative one that starts at the drive root ("\dir"), which would otherwise
// turn into a path on the host's own root.
std::optional<std::string> posix_target(std::string_view target, bool relative, size_t depth);

}  // namespace ntfs_core::reparse
