/*
 * Copies the caller's image into a memory device, opens it as a volume and runs its check,
 * flattening open errors, check errors and findings into return value 1 plus a message. A clean
 * result leaves text unwritten.
 */
#include "powercut_check.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "memory_device.h"
#include "volume/core/volume.h"

namespace {

// Truncates to fit: capacity 8 keeps 7 bytes and the terminator.
void copy_text(const std::string& s, char* text, size_t capacity) {
  if (capacity == 0) return;
  const size_t n = std::min(capacity - 1, s.size());
  std::memcpy(text, s.data(), n);
  text[n] = '\0';
}

}  // namespace

extern "C" int powercut_check_clean(const unsigned char* image, size_t size, char* text,
                                    size_t capacity) {
  ntfs_test::MemoryDevice device(std::vector<uint8_t>(image, image + size));
  auto volume = ntfs_core::volume::Volume::open(device);
  if (!volume) {
    copy_text(volume.error().text(), text, capacity);
    return 1;
  }
  auto checked = (*volume)->check();
  if (!checked) {
    copy_text(checked.error().text(), text, capacity);
    return 1;
  }
  const auto& report = checked->first;
  if (report.is_clean()) return 0;
  // A report can be unclean with no problems listed, and front() on an empty vector is undefined.
  copy_text(report.problems.empty() ? std::string("repairable findings") : report.problems.front(),
            text, capacity);
  return 1;
}
