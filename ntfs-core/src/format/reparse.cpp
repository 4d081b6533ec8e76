#include "format/reparse.h"

#include <algorithm>

#include "base/bytes.h"

namespace ntfs_core::reparse {

namespace {

constexpr size_t kHeaderSize = 8;          // tag, data length, reserved
constexpr uint32_t kMinDataLength = 4;     // substitute name offset and length
constexpr uint32_t kMountPointBuffer = 8;  // path buffer, from the data start
constexpr uint32_t kSymlinkBuffer = 12;    // past the flags
constexpr uint32_t kFlagRelative = 0x1;

}  // namespace

Result<ReparsePoint> ReparsePoint::parse(std::span<const uint8_t> b) {
  const uint32_t tag = NTFS_TRY(bytes::u32_at(b, 0));
  if (tag != kTagSymlink && tag != kTagMountPoint) return ReparsePoint{Other{tag}};

  const uint32_t d = NTFS_TRY(bytes::u16_at(b, 4));
  if (!bytes::fits(b.size(), kHeaderSize, d) || d < kMinDataLength) return corrupt(bytes::kFieldOutOfBounds);
  // From here every read stays inside the declared data, itself inside `b`.
  auto data = b.subspan(kHeaderSize, d);

  Link link;
  uint32_t buffer_start;
  if (tag == kTagSymlink) {
    if (d < kSymlinkBuffer) return corrupt(bytes::kFieldOutOfBounds);
    link.relative = (bytes::load_u32(data.data() + 8) & kFlagRelative) != 0;
    buffer_start = kSymlinkBuffer;
  } else {
    if (d < kMountPointBuffer) return corrupt(kReparsePoint);
    buffer_start = kMountPointBuffer;
  }

  const uint32_t offset = bytes::load_u16(data.data());
  const uint32_t length = bytes::load_u16(data.data() + 2);
  auto path_buffer = data.subspan(buffer_start);
  if (!bytes::fits(path_buffer.size(), offset, length)) return corrupt(bytes::kFieldOutOfBounds);
  link.target = bytes::utf16le_lossy(path_buffer.subspan(offset, length));
  if (link.target.empty()) return corrupt(kReparsePointNoTarget);
  return ReparsePoint{std::move(link)};
}

std::optional<std::string> posix_target(std::string_view target, bool relative, size_t depth) {
  std::string path;
  if (relative) {
    // "\dir" is relative to the link's drive root, which the caller's depth
    // (0 for relative links) cannot reach; "/dir" would name the host's root.
    if (target.starts_with('\\')) return std::nullopt;
    path = target;
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
  }

  std::string_view rest = target;
  if (rest.starts_with("\\??\\")) rest.remove_prefix(4);
  auto is_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (rest.size() < 2 || !is_letter(rest[0]) || rest[1] != ':') return std::nullopt;
  rest.remove_prefix(2);

  std::string tail(rest);
  std::replace(tail.begin(), tail.end(), '\\', '/');
  tail.erase(0, tail.find_first_not_of('/'));  // npos clears it all

  path.reserve(3 * depth + tail.size());
  for (size_t i = 0; i < depth; ++i) path += "../";
  path += tail;
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (path.empty()) return std::string(".");
  return path;
}

}  // namespace ntfs_core::reparse
