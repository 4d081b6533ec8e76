// The $FILE_NAME value: a file's name, its parent and a copy of its times and
// sizes. The same value is the key of the file's entry in its parent's index.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "format/record.h"

namespace ntfs_core::filename {

inline constexpr const char* kEmptyFileName = "empty file name";
inline constexpr const char* kFileNameNamespace = "file name namespace";

// Value layout (little-endian, 66 + 2n bytes, no padding).
inline constexpr size_t kParentOffset = 0;
inline constexpr size_t kCreatedOffset = 8;
inline constexpr size_t kModifiedOffset = 16;
inline constexpr size_t kMftChangedOffset = 24;
inline constexpr size_t kAccessedOffset = 32;
inline constexpr size_t kAllocatedSizeOffset = 40;
inline constexpr size_t kDataSizeOffset = 48;
inline constexpr size_t kAttributesOffset = 56;
inline constexpr size_t kReparseTagOffset = 60;
inline constexpr size_t kNameLengthOffset = 64;
inline constexpr size_t kNamespaceOffset = 65;
inline constexpr size_t kNameOffset = 66;

inline constexpr uint8_t kNamespacePosix = 0;
inline constexpr uint8_t kNamespaceWin32 = 1;
inline constexpr uint8_t kNamespaceDos = 2;
inline constexpr uint8_t kNamespaceWin32AndDos = 3;

inline constexpr uint32_t kAttributeReparsePoint = 0x400;
inline constexpr uint32_t kAttributeIndexDirectory = 0x10000000;
inline constexpr size_t kMaxNameUnits = 255;

// A borrowed UTF-16LE name: units are read little-endian on access, nothing
// is copied. A trailing odd byte is not a unit.
struct Utf16le {
  std::span<const uint8_t> bytes;

  size_t size() const { return bytes.size() / 2; }
  bool empty() const { return size() == 0; }
  char16_t operator[](size_t i) const {
    return char16_t(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  std::u16string to_units() const;
};

struct FileName {
  std::u16string name;
  uint64_t parent = 0;  // record number: low 48 bits of the parent reference
  uint64_t created = 0;
  uint64_t modified = 0;
  uint64_t mft_changed = 0;
  uint64_t accessed = 0;
  uint64_t allocated_size = 0;
  uint64_t data_size = 0;
  uint32_t attributes = 0;
  uint32_t reparse_tag = 0;  // 0 unless the attributes mark a reparse point
  uint16_t parent_sequence = 0;
  uint8_t name_space = 0;  // 0 POSIX, 1 Win32, 2 DOS, 3 Win32 and DOS

  uint64_t parent_reference() const { return uint64_t(parent_sequence) << 48 | parent; }

  static Result<FileName> parse(std::span<const uint8_t> value);
};

// The name of a $FILE_NAME value, borrowed from `value`.
Result<Utf16le> name_units(std::span<const uint8_t> value);

// Whether a new name may be created: 1 to 255 units, no control unit, none of
// " * / : < > ? \ |, and not ending in a full stop or a space.
bool is_valid_name(std::u16string_view units);

// A POSIX-namespace $FILE_NAME with all four times set to `time` and zero
// sizes. An empty name or one over 255 units is InvalidName: its length would
// not fit the length byte.
Result<std::vector<uint8_t>> build_file_name(uint64_t parent_reference, std::u16string_view units,
                                             uint32_t attributes, uint64_t time);

}  // namespace ntfs_core::filename
