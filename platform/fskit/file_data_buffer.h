// The buffer a read request fills: a fixed capacity over the caller's memory
// (or its own).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace fskit {

class MutableFileDataBuffer {
 public:
  explicit MutableFileDataBuffer(std::span<uint8_t> storage) : bytes_(storage) {}
  explicit MutableFileDataBuffer(size_t capacity) : owned_(capacity), bytes_(owned_) {}
  MutableFileDataBuffer(const MutableFileDataBuffer&) = delete;
  MutableFileDataBuffer& operator=(const MutableFileDataBuffer&) = delete;

  size_t length() const { return bytes_.size(); }
  std::span<uint8_t> bytes() { return bytes_; }

 private:
  std::vector<uint8_t> owned_;
  std::span<uint8_t> bytes_;
};

}  // namespace fskit
