// Test support for the C interface: an in-memory image behind the device
// callbacks (with read and write counting and fault injection), handles that
// close themselves, and the thread's last-error text as a string.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/bytes.h"
#include "fixture.h"
#include "ntfs_ffi.h"
#include "format/record.h"

namespace ffi_test {

// What a read does besides reading.
enum class Fault { None, Errno, BadAlloc, Logic };

struct ImageDevice {
  std::vector<uint8_t> image;
  std::atomic<uint64_t> reads{0};
  std::atomic<uint64_t> bytes_read{0};
  std::atomic<Fault> fault{Fault::None};
  int32_t fault_errno = 5;
  // Writes and flushes attempted; the write whose count is fail_write_at
  // fails with 5 and changes nothing (0: none fails). Reads from the count
  // fail_reads_from on fail with 5 (0: none fails).
  uint64_t writes = 0, flushes = 0;
  uint64_t fail_write_at = 0;
  std::atomic<uint64_t> fail_reads_from{0};

  static int32_t read(void* context, uint64_t offset, void* buffer, size_t length) {
    auto& d = *static_cast<ImageDevice*>(context);
    switch (d.fault.load()) {
      case Fault::None: break;
      case Fault::Errno: return d.fault_errno;
      case Fault::BadAlloc: throw std::bad_alloc();
      case Fault::Logic: throw std::logic_error("device fault");
    }
    if (!ntfs_core::bytes::fits(d.image.size(), offset, length)) return 5;
    const uint64_t from = d.fail_reads_from.load();
    if (from != 0 && d.reads + 1 >= from) return 5;
    std::memcpy(buffer, d.image.data() + offset, length);
    d.reads++;
    d.bytes_read += length;
    return 0;
  }
  static int32_t write(void* context, uint64_t offset, const void* buffer, size_t length) {
    auto& d = *static_cast<ImageDevice*>(context);
    if (++d.writes == d.fail_write_at) return 5;
    if (!ntfs_core::bytes::fits(d.image.size(), offset, length)) return 5;
    std::memcpy(d.image.data() + offset, buffer, length);
    return 0;
  }
  static int32_t flush(void* context) {
    static_cast<ImageDevice*>(context)->flushes++;
    return 0;
  }
};

struct Closer {
  void operator()(VolumeHandle* h) const { ntfs_volume_close(h); }
};
using Handle = std::unique_ptr<VolumeHandle, Closer>;

// Opens the device's image; null when the open fails.
inline Handle open(ImageDevice& device, bool with_write = false) {
  VolumeHandle* h = nullptr;
  if (ntfs_volume_open(&device, ImageDevice::read, with_write ? ImageDevice::write : nullptr,
                       nullptr, &h) != 0)
    return nullptr;
  return Handle(h);
}

// Field by field (the padding byte is not part of the value).
inline bool same_stat(const NtfsStat& a, const NtfsStat& b) {
  auto fields = [](const NtfsStat& s) {
    return std::tuple(s.record, s.parent, s.size, s.allocated_size, s.created_sec, s.modified_sec,
                      s.changed_sec, s.accessed_sec, s.created_nsec, s.modified_nsec,
                      s.changed_nsec, s.accessed_nsec, s.flags, s.link_count, s.kind);
  };
  return fields(a) == fields(b);
}

inline std::string last_error() {
  char text[512];
  ntfs_last_error(text, sizeof text);
  return text;
}

// Leaves a known text in the thread's slot: a volume open that fails with
// Device(77).
inline std::string plant_last_error() {
  ImageDevice failing;
  failing.fault = Fault::Errno;
  failing.fault_errno = 77;
  VolumeHandle* h = nullptr;
  (void)ntfs_volume_open(&failing, ImageDevice::read, nullptr, nullptr, &h);
  return last_error();
}

// The image offset of MFT record `number` (>= 4, so not its $MFTMirr copy):
// the record-size slot that starts with "FILE" and carries the number.
inline std::optional<size_t> record_offset(const std::vector<uint8_t>& image, uint64_t number,
                                           size_t record_size = 1024) {
  for (size_t at = 0; at + record_size <= image.size(); at += record_size) {
    if (std::memcmp(image.data() + at, "FILE", 4) != 0) continue;
    if (ntfs_core::bytes::load_u32(image.data() + at + ntfs_core::record::kRecordNumberOffset) ==
        number)
      return at;
  }
  return std::nullopt;
}

// Applies the lines of state-patches.tsv for `state` to an image of state-base.
inline bool apply_state(std::vector<uint8_t>& image, std::string_view state) {
  std::ifstream in(ntfs_test::fixture_path("state-patches.tsv"));
  std::string line;
  bool any = false;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t a = line.find('\t'), b = line.find('\t', a + 1);
    if (a == std::string::npos || b == std::string::npos || line.substr(0, a) != state) continue;
    size_t offset = std::stoull(line.substr(a + 1, b - a - 1));
    const std::string hex = line.substr(b + 1);
    for (size_t i = 0; i + 1 < hex.size() && offset < image.size(); i += 2, ++offset)
      image[offset] = uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16));
    any = true;
  }
  return any;
}

}  // namespace ffi_test
