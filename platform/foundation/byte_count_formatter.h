// Byte counts as people read them: decimal units (1 KB = 1000 bytes), with
// as many fraction digits as the unit's size calls for (none for KB, one for
// MB, two from GB on), trailing zeros left out.
#pragma once

#include <cstdint>
#include <string>

namespace foundation {

enum class ByteCountFormatterCountStyle {
  file,    // how the file manager shows file and volume sizes
  memory,  // binary units (1 KB = 1024 bytes)
};

// "Zero KB", "1 byte", "999 bytes", "12 KB", "1.5 MB", "931.51 GB".
std::string stringFromByteCount(int64_t byteCount, ByteCountFormatterCountStyle countStyle);

}  // namespace foundation
