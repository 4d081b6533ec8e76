// Attribute type codes: the u32 at offset 0 of every attribute header.
#pragma once

#include <cstdint>

namespace ntfs_core::attribute {

inline constexpr uint32_t kTypeStandardInformation = 0x10;
inline constexpr uint32_t kTypeAttributeList = 0x20;
inline constexpr uint32_t kTypeFileName = 0x30;
inline constexpr uint32_t kTypeVolumeName = 0x60;
inline constexpr uint32_t kTypeVolumeInformation = 0x70;
inline constexpr uint32_t kTypeData = 0x80;
inline constexpr uint32_t kTypeIndexRoot = 0x90;
inline constexpr uint32_t kTypeIndexAllocation = 0xA0;
inline constexpr uint32_t kTypeBitmap = 0xB0;
inline constexpr uint32_t kTypeReparsePoint = 0xC0;

}  // namespace ntfs_core::attribute
