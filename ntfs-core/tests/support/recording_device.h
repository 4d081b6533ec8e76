// A BlockDevice over another that records every write and flush in order,
// for tests that pin the engine's device order, and counts the bytes read.
//
//   ntfs_test::RecordingDevice dev(std::make_unique<MemoryDevice>(image), /*flush=*/true);
//   ... dev.events() ...  // {Write, offset, length} and {Flush}
//
// Without flush support, flush() succeeds at once and records nothing, as for
// a host that passes no flush function.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <vector>

#include "base/block_device.h"

namespace ntfs_test {

struct DeviceEvent {
  enum Kind { Write, Flush } kind;
  uint64_t offset = 0;
  uint64_t length = 0;

  friend bool operator==(const DeviceEvent&, const DeviceEvent&) = default;
  friend std::ostream& operator<<(std::ostream& out, const DeviceEvent& e) {
    if (e.kind == Flush) return out << "flush";
    return out << "write(" << e.offset << ", " << e.length << ")";
  }
};

inline DeviceEvent write_event(uint64_t offset, uint64_t length) {
  return {DeviceEvent::Write, offset, length};
}
inline DeviceEvent flush_event() { return {DeviceEvent::Flush}; }

template <class Inner>
class RecordingDevice : public ntfs_core::BlockDevice {
 public:
  RecordingDevice(std::unique_ptr<Inner> inner, bool flush_support)
      : inner_(std::move(inner)), flush_support_(flush_support) {}

  int32_t read(uint64_t offset, uint8_t* buffer, size_t length) override {
    bytes_read_ += length;
    return inner_->read(offset, buffer, length);
  }
  int32_t write(uint64_t offset, const uint8_t* bytes, size_t length) override {
    events_.push_back(write_event(offset, length));
    return inner_->write(offset, bytes, length);
  }
  int32_t flush() override {
    if (!flush_support_) return 0;
    events_.push_back(flush_event());
    return inner_->flush();
  }
  bool can_write() const override { return inner_->can_write(); }

  Inner& inner() { return *inner_; }
  const std::vector<DeviceEvent>& events() const { return events_; }
  uint64_t bytes_read() const { return bytes_read_; }
  void clear() { events_.clear(); }

 private:
  std::unique_ptr<Inner> inner_;
  bool flush_support_;
  std::vector<DeviceEvent> events_;
  uint64_t bytes_read_ = 0;
};

}  // namespace ntfs_test
